/*
 * Checks the PEM files named for TLS before their paths go into the options. PrepareTLS reads each
 * file up to a size limit; Blocks splits the text, CountCertificates wants at least one
 * certificate that parses, and CheckKeyPair wants a certificate and a private key that belong
 * together. A file that cannot be read, or a CA file without a usable certificate, is an error; a
 * key file that fails CheckKeyPair is logged and left out of the options. OpenSSL's error queue
 * belongs to the thread, so the checks empty it before they return.
 */
#include "agents/dbconnectors/mongo-connector/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "agents/dbconnectors/mongo-connector/handles.h"
#include "core/gofmt/gofmt.h"
#include "core/openssl/handles.h"
#include "core/runtime/readfile.h"
#include "log/log.h"

namespace qx::mongoconnector {
namespace {

// Far above any real bundle of authorities (a system's whole set is some 200 KiB); this bounds
// what a wrong path can make us read.
constexpr size_t kMaxPEMFile = 4 << 20;

// One PEM block: `type` is the label of its BEGIN line, `der` the decoded bytes between the
// markers.
struct Block {
  std::string type;
  std::string der;
};

// Every PEM block of the text, in order; text around and between blocks is skipped.
std::vector<Block> Blocks(std::string_view pem) {
  std::vector<Block> out;
  // The BIO reads `pem` in place without a copy, so the text must stay alive for the whole loop.
  const openssl::UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Ends the loop at the end of the input and also at a block that cannot be decoded; blocks
    // read before it are kept. On success the three buffers are ours to free.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    const openssl::UniqueMemory<char> owned_name(name);
    const openssl::UniqueMemory<char> owned_header(header);
    const openssl::UniqueMemory<unsigned char> owned_data(data);
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
  }
  ERR_clear_error();  // the end of the input is reported as an error
  return out;
}

openssl::UniqueX509 ParseCert(const std::string& der) {
  // d2i_X509 moves the pointer it is given, so it gets a local one. On failure the result is null
  // and the error stays queued for the caller to clear.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return openssl::UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool IsKeyType(const std::string& t) {
  // 12 is the length of " PRIVATE KEY" with its leading space, so "RSA PRIVATE KEY" and "EC
  // PRIVATE KEY" match as well as the plain label.
  return t == "PRIVATE KEY" || (t.size() > 12 && t.compare(t.size() - 12, 12, " PRIVATE KEY") == 0);
}

std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

}  // namespace

int CountCertificates(std::string_view pem) {
  int n = 0;
  for (const auto& b : Blocks(pem)) {
    if (b.type == "CERTIFICATE" && ParseCert(b.der)) ++n;
  }
  ERR_clear_error();
  return n;
}

// Returns the reason the pair cannot be used, or nothing when it can. Certificate and key are
// searched for separately, so their order in the file does not matter.
std::optional<std::string> CheckKeyPair(std::string_view pem) {
  const auto blocks = Blocks(pem);
  const Block* cert = nullptr;
  std::vector<std::string> skipped;
  for (const auto& b : blocks) {
    if (b.type == "CERTIFICATE") {
      // The first certificate is the one the key has to match; later ones, such as a chain, are
      // not examined here.
      if (!cert) cert = &b;
    } else {
      skipped.push_back(b.type);
    }
  }
  if (!cert) {
    if (blocks.empty()) return "tls: failed to find any PEM data in certificate input";
    for (const auto& t : skipped) {
      if (IsKeyType(t)) {
        return "tls: failed to find certificate PEM data in certificate input, but did find a "
               "private key; PEM inputs may have been switched";
      }
    }
    return "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
           "blocks of the following types: " +
           TypeList(skipped);
  }
  const Block* key = nullptr;
  std::vector<std::string> skipped_for_key;
  for (const auto& b : blocks) {
    if (IsKeyType(b.type)) {
      key = &b;
      break;
    }
    skipped_for_key.push_back(b.type);
  }
  if (!key) {
    bool only_certs = true;
    // A certificate was found above, so the list is not empty here and `only_certs` really means
    // that the file holds nothing else.
    for (const auto& t : skipped_for_key) only_certs = only_certs && t == "CERTIFICATE";
    if (only_certs)
      return "tls: found a certificate rather than a key in the PEM for the private key";
    return "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
           "skipping PEM blocks of the following types: " +
           TypeList(skipped_for_key);
  }
  auto x509 = ParseCert(cert->der);
  if (!x509) {
    ERR_clear_error();
    return "x509: malformed certificate";
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(key->der.data());
  // Works out the kind of key from the DER itself, so the label of the block is not needed.
  const openssl::UniqueKey pkey(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->der.size())));
  if (!pkey) {
    ERR_clear_error();
    return "tls: failed to parse private key";
  }
  // Compares the public half of the key with the one in the certificate; a mismatch also queues an
  // error, hence the clearing after it.
  const bool match = X509_check_private_key(x509.get(), pkey.get()) == 1;
  ERR_clear_error();
  if (!match) return "tls: private key does not match public key";
  return std::nullopt;
}

DriverResult<TLSOptions> PrepareTLS(const std::string& ca_file, const std::string& key_file) {
  TLSOptions out;
  if (!ca_file.empty()) {
    auto pem = runtime::ReadWholeFile(ca_file, kMaxPEMFile);
    if (!pem.ok()) {
      const std::string line =
          fmt::format("cannot read tlsCAFile {}: {}", gofmt::Quote(ca_file), pem.error().message());
      log::Warnf("{}", line);
      return DriverError(ErrorKind::kOther, line);
    }
    // Blocks that are not certificates, or do not parse, count for nothing, so a file holding just
    // a private key is refused here.
    if (CountCertificates(*pem) == 0) {
      const std::string line = fmt::format("AppendCertsFromPEM: invalid tlsCAFile {} (len {})",
                                           gofmt::Quote(ca_file), pem->size());
      log::Warnf("{}", line);
      return DriverError(ErrorKind::kOther, line);
    }
    out.ca_file = ca_file;
  } else {
    log::Println("TLS enabled but no tlsCAFile");
  }
  if (!key_file.empty()) {
    auto pem = runtime::ReadWholeFile(key_file, kMaxPEMFile);
    if (!pem.ok()) return DriverError(ErrorKind::kOther, "reading PEM: " + pem.error().message());
    if (auto why = CheckKeyPair(*pem)) {
      log::Warnf("X509KeyPair: {}", *why);
      // Matches the wording of a message in CheckKeyPair; change the two together or the hint is
      // lost.
      if (why->find("found a certificate rather than a key") != std::string::npos) {
        log::Warnln("Possible reason: swapping tlsCertificateKeyFile and tlsCAFile");
      }
    } else {
      // Set only after the pair has passed, so a non-empty `pem_file` means a matching certificate
      // and key were read.
      out.pem_file = key_file;
    }
  } else {
    log::Println("TLS enabled but no tlsCertificateKeyFile");
  }
  return out;
}

}  // namespace qx::mongoconnector
