#!/bin/bash
# Makes the seed corpora of the relay targets (relay_requests,
# relay_multipart) and what the relay_requests fixture knows
# (relay_fixture.h): its clock, its account's key, session token, stored
# file and sign-in challenge. The keys and signatures are gpg's; the
# requests and forms are laid out the way the client sends them. Run it again
# only to replace them together.
set -euo pipefail
cd "$(dirname "$0")"
. ./corpus_keys.sh

server=https://relay.example.org
challenge=0123456789abcdef0123456789abcdef
nonce=89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567
key a "Carol <carol@example.org>" --encrypt
key b "Carol <carol@example.org>" --encrypt
key d "Dave <dave@example.org>" --encrypt
printf 'mervanto-auth-v1\n%s\n%s\n%s\n' $server $challenge $nonce > $T/auth
for k in a b d; do sign $k $T/auth > $T/auth.$k; done
date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
printf 'mervanto-key-transition-v1\nemail: carol@example.org\nold: %s\nnew: %s\ndate: %s\n' \
  "$(cat $T/a.fpr)" "$(cat $T/b.fpr)" "$date" > $T/st
sign a $T/st > $T/st.old
sign b $T/st > $T/st.new
# The fixture's clock: just after every key and signature was made.
now=$(($(date -u +%s) + 2))

python3 - "$T" "$now" "$server" "$challenge" "$nonce" <<'PY'
import json, os, shutil, sys
t, now, server, challenge, nonce = sys.argv[1:]
rd = lambda n: open(os.path.join(t, n)).read()
fpr = {k: rd(k + ".fpr").strip() for k in "abd"}
pub = {k: rd(k + ".pub") for k in "abd"}
token = "FuzzSessionToken-0123456789-abcdefghijklmno"
file_id = "FuzzStoredFile0123456Z"
email = "carol@example.org"

with open("relay_fixture.h", "w") as f:
    f.write("// Made by make_relay_corpus.sh together with corpus/relay_requests/.\n")
    f.write("#pragma once\n#include <cstdint>\n\n")
    f.write("constexpr int64_t kRelayNow = %s;\n" % now)
    for name, value in [("Server", server), ("Email", email), ("Fingerprint", fpr["a"]),
                        ("Token", token), ("FileId", file_id), ("ChallengeId", challenge),
                        ("Nonce", nonce)]:
        f.write('constexpr const char* kRelay%s = "%s";\n' % (name, value))
    f.write('constexpr const char* kRelayKey = R"(%s)";\n' % pub["a"])

def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, name), "wb").write(data if isinstance(data, bytes) else data.encode())

# The client's upload form: the text fields, then the file last.
boundary = "5f0c3a9e1b7d2c4a6e8f0b1d3c5a7e9f1b3d5c7a9e0f2b4d6c8a0e1f3b5d"
def form(fields, content, b=boundary, filename="payload.pgp"):
    head = ""
    for name, value in fields:
        head += ("--" if not head else "\r\n--") + b + "\r\n"
        head += 'Content-Disposition: form-data; name="%s"\r\n\r\n%s' % (name, value)
    head += ("--" if not head else "\r\n--") + b + "\r\n"
    head += ('Content-Disposition: form-data; name="file"; filename="%s"\r\n'
             "Content-Type: application/octet-stream\r\n\r\n" % filename)
    return (head.encode() + content + ("\r\n--" + b + "--\r\n").encode())
upload_fields = [("recipient", email), ("recipient_fingerprint", fpr["a"]),
                 ("ttl_hours", "24"), ("max_downloads", "3")]
sealed = bytes([0x85, 0x01, 0x0c]) + b"sealed payload bytes " * 8
ctype = "multipart/form-data; boundary=" + boundary

def request(method, target, body=b"", auth=True, headers=()):
    lines = ["%s %s" % (method, target)]
    if auth:
        lines.append("Authorization: Bearer " + token)
    lines += list(headers)
    if body:
        lines.append("Content-Length: %d" % len(body))
    if isinstance(body, str):
        body = body.encode()
    return ("\n".join(lines) + "\n\n").encode() + body

def js(obj):
    return json.dumps(obj)

q = "corpus/relay_requests"
shutil.rmtree(q, ignore_errors=True)
seeds = {
    "challenge": request("POST", "/api/auth/challenge", js({"email": email}), auth=False,
                         headers=["Content-Type: application/json"]),
    "token": request("POST", "/api/auth/token",
                     js({"challenge_id": challenge, "signature": rd("auth.a")}), auth=False),
    "token_wrong_key": request("POST", "/api/auth/token",
                               js({"challenge_id": challenge, "signature": rd("auth.d")}), auth=False),
    "register": request("POST", "/api/register",
                        js({"email": "dave@example.org", "public_key": pub["d"]}), auth=False),
    "register_taken": request("POST", "/api/register",
                              js({"email": email, "public_key": pub["b"]}), auth=False),
    "verify": request("POST", "/api/register/verify",
                      js({"email": "dave@example.org", "code": "ABCD-EFGH",
                          "challenge_id": challenge, "signature": rd("auth.d")}), auth=False),
    "me": request("GET", "/api/me"),
    "me_no_token": request("GET", "/api/me", auth=False),
    "key_change": request("PUT", "/api/key",
                          js({"public_key": pub["b"], "challenge_id": challenge,
                              "signature": rd("auth.b"), "transition_statement": rd("st"),
                              "old_signature": rd("st.old"), "new_signature": rd("st.new")})),
    "key_change_same": request("PUT", "/api/key",
                               js({"public_key": pub["a"], "challenge_id": challenge,
                                   "signature": rd("auth.a"), "transition_statement": rd("st"),
                                   "old_signature": rd("st.old"), "new_signature": rd("st.new")})),
    "key_refresh": request("POST", "/api/key/refresh",
                           js({"email": email, "public_key": pub["a"], "challenge_id": challenge,
                               "signature": rd("auth.a")}), auth=False),
    "user_key": request("GET", "/api/users/carol%40example.org/key"),
    "info": request("GET", "/api/info", auth=False),
    "files": request("GET", "/api/files"),
    "upload": request("POST", "/api/files", form(upload_fields, sealed),
                      headers=["Content-Type: " + ctype]),
    "upload_file_first": request("POST", "/api/files",
                                 form([], sealed).replace(b"\r\n--" + boundary.encode() + b"--",
                                                          b"".join(b'\r\n--' + boundary.encode() +
                                                                   b'\r\nContent-Disposition: form-data; name="' +
                                                                   n.encode() + b'"\r\n\r\n' + v.encode()
                                                                   for n, v in upload_fields) +
                                                          b"\r\n--" + boundary.encode() + b"--"),
                                 headers=["Content-Type: " + ctype]),
    "download": request("GET", "/api/files/%s/download" % file_id),
    "download_head": request("HEAD", "/api/files/%s/download" % file_id),
    "describe": request("GET", "/api/files/%s?x=1" % file_id),
    "delete": request("DELETE", "/api/files/%s" % file_id),
    "file_page": request("GET", "/f/%s" % file_id, auth=False),
    "terms": request("GET", "/terms", auth=False),
    "guides": request("GET", "/guides", auth=False),
    "healthz": request("GET", "/healthz", auth=False),
    "too_large": request("POST", "/api/register", auth=False, headers=["Content-Length: 99999999"]),
}
for name, data in seeds.items():
    write(q, name, data)

# relay_multipart: piece sizes, the Content-Type value, the body.
m = "corpus/relay_multipart"
shutil.rmtree(m, ignore_errors=True)
bodies = {
    "client_form": form(upload_fields, sealed),
    "file_only": form([], sealed),
    "quoted_names": form([("re\\\"cipient", email)], b"x", filename='a\\"b.pgp'),
    "padding": form(upload_fields, sealed).replace(("--" + boundary + "\r\n").encode(),
                                                   ("--" + boundary + " \t \r\n").encode(), 1),
    "no_headers": ("--%s\r\n\r\nbare\r\n--%s--\r\n" % (boundary, boundary)).encode(),
    "cut": form(upload_fields, sealed)[:-40],
    "preamble": b"preamble text\r\n" + form(upload_fields, sealed),
}
for name, body in bodies.items():
    for sizes in ([255], [0], [1, 7, 63], [3, 64, 0, 200]):
        seed = bytes([len(sizes) - 1]) + bytes(sizes) + (ctype + "\n").encode() + body
        write(m, "%s_%s" % (name, "_".join(map(str, sizes))), seed)
write(m, "quoted_boundary", bytes([0, 31]) + b'multipart/form-data; charset=utf-8; boundary="b q"\n' +
      b"--b q\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--b q--\r\n")
PY
