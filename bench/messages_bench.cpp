// Throughput of encryptTo, SealedReader and verifySigned on large files,
// each beside the bound that the libraries alone reach for the same work:
// OpenSSL AES-256-CFB plus SHA-1 for sealing; AES-256-ECB (what CFB
// decryption comes down to) plus SHA-1 for opening; ISA-L inflate plus
// OpenSSL SHA-256 for reading a compressed signed message. Data streams from
// and to files or nowhere, so the peak memory counter shows what the code
// itself holds; it must not grow with the size.
//
//   bench_messages_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "openpgp/decrypt.h"
#include "openpgp/encrypt.h"
#include "openpgp/key_reader.h"
#include "openpgp/packet.h"
#include "openpgp/signed_message.h"
#include "support/gpg_home.h"

namespace mervanto::openpgp {
namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Peak resident memory since the last reset, in MiB.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

class NullSink final : public ByteSink {
 public:
  Result<> write(ByteView data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileSource() override { ::close(fd_); }
  Result<size_t> read(std::span<uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return fail("read failed");
    return size_t(n);
  }

 private:
  int fd_;
};

// A megabyte of file-like data: text with stretches of random bytes, about
// 2:1 under deflate.
const Bytes& sampleMiB() {
  static const Bytes data = [] {
    std::mt19937 rng(3);
    Bytes out;
    while (out.size() < kMiB) {
      if (rng() % 3 == 0) {
        for (int i = 0; i < 400; ++i) out.push_back(uint8_t(rng()));
      } else {
        for (char c : std::string_view("Quarterly figures, region 7: revenue up, costs flat.\n"))
          out.push_back(uint8_t(c));
      }
    }
    out.resize(kMiB);
    return out;
  }();
  return data;
}

// The GnuPG home, the sender's key and signed messages made once per size.
struct Fixture {
  test::GpgHome home;
  test::GeneratedKey made;
  Key key;
  std::map<size_t, std::string> signedFiles;

  Fixture() {
    made = home.generate("Bench <bench@example.org>", "ed25519");
    auto keys = readArmoredKeys(made.publicKey);
    key = (*keys)[0];
  }

  // gpg's default compressed signed message of `mib` MiB, with SHA-256.
  const std::string& signedFile(size_t mib) {
    auto it = signedFiles.find(mib);
    if (it != signedFiles.end()) return it->second;
    std::string plain = (home.path() / ("plain" + std::to_string(mib))).string();
    std::string message = plain + ".gpg";
    std::ofstream out(plain, std::ios::binary);
    for (size_t i = 0; i < mib; ++i)
      out.write(reinterpret_cast<const char*>(sampleMiB().data()), std::streamsize(kMiB));
    out.close();
    home.mustRun({"--local-user", made.fingerprint, "--digest-algo", "SHA256", "--output",
                  message, "--sign", plain});
    std::remove(plain.c_str());
    return signedFiles.emplace(mib, message).first->second;
  }
};

// A file of `mib` MiB sealed by encryptTo to the fixture's key, and its
// session key as gpg recovers it from the head.
struct SealedFile {
  std::string path;
  SessionKey key;
};

SealedFile sealedFile(Fixture& f, size_t mib) {
  static std::map<size_t, SealedFile> made;
  auto it = made.find(mib);
  if (it != made.end()) return it->second;
  std::string path = (f.home.path() / ("sealed" + std::to_string(mib))).string();
  {
    std::ofstream file(path, std::ios::binary);
    class FileSink final : public ByteSink {
     public:
      explicit FileSink(std::ofstream& out) : out_(out) {}
      Result<> write(ByteView data) override {
        out_.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return {};
      }

     private:
      std::ofstream& out_;
    } sink(file);
    auto w = encryptTo(sink, {&f.key});
    for (size_t i = 0; w && i < mib; ++i) (void)(*w)->write(sampleMiB());
    if (!w || !(*w)->close()) throw std::runtime_error("could not seal");
  }
  FileSource in(path);
  auto reader = SealedReader::start(in);
  if (!reader || !(*reader)->opens()) throw std::runtime_error("not a sealed message");
  auto ran = f.home.run({"--status-fd", "1", "--show-session-key", "--decrypt"},
                        asText((*reader)->keyRequest()));
  std::size_t at = ran.out.find("[GNUPG:] SESSION_KEY 9:");
  if (at == std::string::npos) throw std::runtime_error("gpg gave no AES-256 session key");
  auto key = fromHex(ran.out.substr(at + 23, 64));
  if (!key) throw std::runtime_error("unreadable session key");
  return made.emplace(mib, SealedFile{path, {SymAlgo::aes256, *key}}).first->second;
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["peak_MiB"] = peakMemoryMiB();
}

void BM_EncryptTo(benchmark::State& state) {
  size_t total = size_t(state.range(0)) * kMiB;
  const Key* key = &fixture().key;
  for (auto _ : state) {
    resetPeakMemory();
    NullSink out;
    auto w = encryptTo(out, {key, key});
    if (!w) return state.SkipWithError(w.error().message().c_str());
    for (size_t done = 0; done < total; done += kMiB)
      if (!(*w)->write(sampleMiB())) return state.SkipWithError("write failed");
    if (!(*w)->close()) return state.SkipWithError("close failed");
    benchmark::DoNotOptimize(out.bytes);
  }
  report(state, total);
}

// AES-256 in the given mode over the data, and SHA-1 of it: what sealing
// (CFB) and opening (ECB, which CFB decryption comes down to) cost in
// OpenSSL alone, with no OpenPGP around them.
void aesSha1Bound(benchmark::State& state, const EVP_CIPHER* cipher) {
  size_t total = size_t(state.range(0)) * kMiB;
  Bytes key(32, 7), iv(16, 0), out(kMiB);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
    int len = 0;
    for (size_t done = 0; done < total; done += kMiB) {
      EVP_DigestUpdate(md, sampleMiB().data(), kMiB);
      EVP_EncryptUpdate(ctx, out.data(), &len, sampleMiB().data(), int(kMiB));
    }
    unsigned char digest[20];
    EVP_DigestFinal_ex(md, digest, nullptr);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(ctx);
  }
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}

void BM_EncryptBound_Aes256CfbSha1(benchmark::State& state) {
  aesSha1Bound(state, EVP_aes_256_cfb128());
}

void BM_SealedReader(benchmark::State& state) {
  size_t total = size_t(state.range(0)) * kMiB;
  SealedFile sealed = sealedFile(fixture(), size_t(state.range(0)));
  Bytes buf(256 * 1024);
  for (auto _ : state) {
    resetPeakMemory();
    FileSource in(sealed.path);
    auto reader = SealedReader::start(in);
    if (!reader) return state.SkipWithError(reader.error().message().c_str());
    auto unlocked = (*reader)->unlock(sealed.key);
    if (!unlocked || !*unlocked) return state.SkipWithError("could not unlock");
    size_t got = 0;
    for (;;) {
      auto n = (*reader)->read(buf);
      if (!n) return state.SkipWithError(n.error().message().c_str());
      if (*n == 0) break;
      got += *n;
    }
    if (got != total) return state.SkipWithError("wrong content size");
  }
  report(state, total);
}

void BM_OpenBound_Aes256EcbSha1(benchmark::State& state) {
  aesSha1Bound(state, EVP_aes_256_ecb());
}

void BM_VerifySigned(benchmark::State& state) {
  size_t total = size_t(state.range(0)) * kMiB;
  const std::string& file = fixture().signedFile(size_t(state.range(0)));
  for (auto _ : state) {
    resetPeakMemory();
    FileSource in(file);
    NullSink out;
    auto name = verifySigned(in, fixture().key, Time(), out, UINT64_MAX);
    if (!name) return state.SkipWithError(name.error().message().c_str());
    if (out.bytes != total) return state.SkipWithError("wrong content size");
  }
  report(state, total);
}

// The same compressed message, inflated by ISA-L straight from the file and
// hashed, with no OpenPGP parsing at all.
void BM_VerifyBound_IsalInflateSha256(benchmark::State& state) {
  size_t total = size_t(state.range(0)) * kMiB;
  const std::string& file = fixture().signedFile(size_t(state.range(0)));
  // gpg writes an old-format compressed packet of indeterminate length
  // around the rest: the deflate stream starts after that header and the
  // algorithm byte.
  for (auto _ : state) {
    FileSource in(file);
    Bytes inBuf(64 * 1024), outBuf(256 * 1024);
    auto first = in.read(std::span(inBuf).first(2));
    if (!first || *first != 2 || inBuf[0] != 0xA3 || inBuf[1] != 1)
      return state.SkipWithError("not a ZIP-compressed gpg message");
    auto state_ = std::make_unique<inflate_state>();
    isal_inflate_init(state_.get());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    size_t produced = 0;
    while (state_->block_state != ISAL_BLOCK_FINISH) {
      if (state_->avail_in == 0) {
        auto n = in.read(inBuf);
        if (!n || *n == 0) break;
        state_->next_in = inBuf.data();
        state_->avail_in = uint32_t(*n);
      }
      state_->next_out = outBuf.data();
      state_->avail_out = uint32_t(outBuf.size());
      if (isal_inflate(state_.get()) != ISAL_DECOMP_OK) break;
      size_t n = size_t(state_->next_out - outBuf.data());
      EVP_DigestUpdate(md, outBuf.data(), n);
      produced += n;
    }
    unsigned char digest[32];
    EVP_DigestFinal_ex(md, digest, nullptr);
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(digest);
    // The inflated data holds the packets around the content too.
    if (produced < total) return state.SkipWithError("inflate stopped early");
  }
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}

BENCHMARK(BM_EncryptTo)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EncryptBound_Aes256CfbSha1)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SealedReader)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_OpenBound_Aes256EcbSha1)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_VerifySigned)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_VerifyBound_IsalInflateSha256)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace mervanto::openpgp

BENCHMARK_MAIN();
