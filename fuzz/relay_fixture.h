// Made by make_relay_corpus.sh together with corpus/relay_requests/.
#pragma once
#include <cstdint>

// Fixed values from which the relay request fuzzer builds its account, session, stored file and
// challenge; the relay's clock returns kRelayNow throughout, so the challenge, set to expire at
// kRelayNow + 300, does not age between inputs.
constexpr int64_t kRelayNow = 1797367953;
constexpr const char* kRelayServer = "https://relay.example.org";
constexpr const char* kRelayEmail = "carol@example.org";
// Compared with the stored account's after each request: a difference makes restore() rebuild the
// whole fixture.
constexpr const char* kRelayFingerprint = "15553279F5C2FA2EA56DDE4C84FA9AE7E8C7F547";
// Storage gets only its sha256Hex, for adding the session and for looking it up.
constexpr const char* kRelayToken = "FuzzSessionToken-0123456789-abcdefghijklmno";
constexpr const char* kRelayFileId = "FuzzStoredFile0123456Z";
// Taken and added again after each request, so a used challenge is there for the next input.
constexpr const char* kRelayChallengeId = "0123456789abcdef0123456789abcdef";
constexpr const char* kRelayNonce = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
constexpr const char* kRelayKey = R"(-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEayGojhYJKwYBBAHaRw8BAQdAHeDrWgHQkgGbP5PXSM9SetxPlmSayMIfC3rM
kni5azy0GUNhcm9sIDxjYXJvbEBleGFtcGxlLm9yZz6IkAQTFggAOBYhBBVVMnn1
wvoupW3eTIT6mufox/VHBQJrIaiOAhsDBQsJCAcCBhUKCQgLAgQWAgMBAh4BAheA
AAoJEIT6mufox/VHDpYBAPB82dfQoBhhIJkOOvMcq2fyjlTkQSvxqFfGMkBi75E5
AP9/b3chvhYJSVPdHRBjASoSvw3rGym3y2JEm/0ojLBYCrg4BGshqI4SCisGAQQB
l1UBBQEBB0B1d1O6B5+e0UIzYqNd1xENqezWbebyOr3R6zwH5dHdOwMBCAeIeAQY
FggAIBYhBBVVMnn1wvoupW3eTIT6mufox/VHBQJrIaiOAhsMAAoJEIT6mufox/VH
h6EBAPRbdEdEgIUKTLtMkGXHfCkSTeFrcK4FargGAUTnQ3SyAQCTa76Be0Z1ZD1L
8i8gQXtnpXEVA7hHUp9N7KKuWr26Aw==
=DPSK
-----END PGP PUBLIC KEY BLOCK-----
)";
