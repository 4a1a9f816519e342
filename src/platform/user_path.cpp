/*
 * Builds each message by plain concatenation, with the folder text put in exactly as given,
 * neither quoted nor normalised.
 */
#include "platform/user_path.h"

namespace mervanto {

std::string addedToUserPathMessage(const std::string& folder) {
  return "Added " + folder + " to your user PATH.";
}

std::string alreadyOnUserPathMessage(const std::string& folder) {
  return folder + " is already on your user PATH.";
}

std::string removedFromUserPathMessage(const std::string& folder) {
  return "Removed " + folder + " from your user PATH.";
}

}  // namespace mervanto
