// Made by make_relay_corpus.sh together with corpus/relay_requests/.
#pragma once
#include <cstdint>

constexpr int64_t kRelayNow = 1797367549;
constexpr const char* kRelayServer = "https://relay.example.org";
constexpr const char* kRelayEmail = "carol@example.org";
constexpr const char* kRelayFingerprint = "17DF6E69D8C51C09CE51DBB98178FD8BDAFDE6FC";
constexpr const char* kRelayToken = "FuzzSessionToken-0123456789-abcdefghijklmno";
constexpr const char* kRelayFileId = "FuzzStoredFile0123456Z";
constexpr const char* kRelayChallengeId = "0123456789abcdef0123456789abcdef";
constexpr const char* kRelayNonce = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
constexpr const char* kRelayKey = R"(-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEayGm/RYJKwYBBAHaRw8BAQdAKsW0wNeEKUlxl4IxpqTgc8hJ4Ah/inRWyEwn
Saa5O6u0GUNhcm9sIDxjYXJvbEBleGFtcGxlLm9yZz6IkAQTFggAOBYhBBffbmnY
xRwJzlHbuYF4/Yva/eb8BQJrIab9AhsDBQsJCAcCBhUKCQgLAgQWAgMBAh4BAheA
AAoJEIF4/Yva/eb89CcA/3y5uBKNtWc4wgN9aaCmA1tl11dAbc9iDx7RjipCTFtk
AP96ucsrJJrD5ohwk9U91dHy1tYSRRjtI+Ijk18r2KsDBbg4BGshpv0SCisGAQQB
l1UBBQEBB0AwfKwPaXb7nmLvFmbk0lyYqY0EThxeRbW9d9NVu97taQMBCAeIeAQY
FggAIBYhBBffbmnYxRwJzlHbuYF4/Yva/eb8BQJrIab9AhsMAAoJEIF4/Yva/eb8
TB0BAOL8+QBGQXwjcxgxpkiOQQt3M4rJp/BkuwUUO4+ubVatAQDvdLKuzSgIITkG
LOhpNQdc52kUI+86H0raOX9WW17jAw==
=YOyi
-----END PGP PUBLIC KEY BLOCK-----
)";
