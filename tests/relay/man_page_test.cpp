// mervanto-relay(8) against the relay's own --help texts: every option they
// list has an entry in the page, and the page has no entry for an option
// the program no longer has. Each missing or stale option is named.
#include <gtest/gtest.h>

#include "relay/admin/admin.h"
#include "relay/options.h"
#include "support/man_page.h"

namespace mervanto::relay {
namespace {

constexpr const char* kPage = "dist/man/mervanto-relay.8.in";

TEST(RelayManPage, HasAnEntryForEveryOptionHelpLists) {
  std::set<std::string> entries = test::manPageEntries(test::manPageSource("mervanto-relay.8.in"));
  struct Help {
    const char* command;
    std::set<std::string> options;
  };
  const Help helps[] = {{"mervanto-relay --help", test::usageOptions(kUsage)},
                        {"mervanto-relay admin --help", test::usageOptions(admin::kAdminUsage)}};
  // Neither side may come out empty because its layout changed.
  ASSERT_TRUE(entries.count("public-url")) << "no entries read from " << kPage;
  ASSERT_TRUE(helps[0].options.count("public-url") && helps[1].options.count("json"));

  std::set<std::string> known;
  for (const Help& h : helps) {
    for (const std::string& o : h.options) {
      known.insert(o);
      EXPECT_TRUE(entries.count(o))
          << h.command << " lists --" << o << ", but " << kPage
          << " has no entry for it (a .TP item that opens with " << test::roffDashes("--" + o)
          << ")";
    }
  }
  for (const std::string& o : entries) {
    EXPECT_TRUE(known.count(o)) << kPage << " has an entry for --" << o
                                << ", which neither --help lists";
  }
}

}  // namespace
}  // namespace mervanto::relay
