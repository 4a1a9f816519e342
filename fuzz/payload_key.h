// Made by make_payload_corpus.sh together with corpus/payload/.
constexpr const char* kPayloadKey = R"(
-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEayFkNBYJKwYBBAHaRw8BAQdAxP12ddWaeQX+5ewXk+Yvyu7umDq/HO7JNFDX
CzXkv0i0JFBheWxvYWQgU2VuZGVyIDxwYXlsb2FkQGV4YW1wbGUub3JnPoiQBBMW
CAA4FiEEq9ygv3rW4Z/XVDEL2gGkprwB5I0FAmshZDQCGwMFCwkIBwIGFQoJCAsC
BBYCAwECHgECF4AACgkQ2gGkprwB5I1ZhAEA3skjzOISgq2D+jfFzDQ6Bt3QmRbZ
95peUsL9KIvcEMEA/3fvM7o2tx7hvgUlazp9p2VDjQojKxeHpgp+lrH7NpgI
=5mK4
-----END PGP PUBLIC KEY BLOCK-----
)";
