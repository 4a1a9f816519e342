// Made by make_client_corpus.sh together with corpus/peer_keys/.
constexpr const char* kFirstKey = "E851E4069D767EE7F1FA3C171E390FB5E4408F08";
constexpr const char* kSecondKey = "D4724EB0710A5363183FC495458EC239B864BD6A";
