#include <memory>
#include <stdexcept>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "json/json.hpp"
#include "s3/s3.hpp"

namespace velora::s3 {

namespace {

std::string opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (unsigned long next = ERR_get_error()) last = next;
  (void)last;
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

RSAPrivateKey wrap(EVP_PKEY* k) { return RSAPrivateKey(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); }); }

// A PKCS#1 RSAPrivateKey.
EVP_PKEY* readPKCS1(const unsigned char* der, long len) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return nullptr;
  const unsigned char* p = der;
  size_t left = static_cast<size_t>(len);
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

}  // namespace

std::string cloudFrontEncode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '=') c = '_';
    else if (c == '/') c = '~';
  }
  return out;
}

std::string cloudFrontPolicy(std::string_view resource, timeutil::Instant expiry) {
  return R"({"Statement":[{"Resource":)" + json::encode(json::Value(std::string(resource))) +
         R"(,"Condition":{"DateLessThan":{"AWS:EpochTime":)" + std::to_string(expiry.unixSeconds()) + "}}}]}";
}

RSAPrivateKey ParseCloudFrontKey(std::string_view text) {
  std::string pem;
  pem.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      pem += '\n';
      ++i;
    } else {
      pem += text[i];
    }
  }

  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error("cloudfront: could not read the private key: out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    throw std::runtime_error("cloudfront: the private key is not PEM");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derHolder(der, [](unsigned char* p) {
    OPENSSL_free(p);
  });

  if (EVP_PKEY* k = readPKCS1(der, len)) {
    ERR_clear_error();
    return wrap(k);
  }
  ERR_clear_error();

  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (!p8) throw std::runtime_error("cloudfront: could not read the private key: " + opensslError("not a PKCS#8 private key"));
  EVP_PKEY* k = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!k) throw std::runtime_error("cloudfront: could not read the private key: " + opensslError("unsupported PKCS#8 key"));
  std::unique_ptr<EVP_PKEY, PkeyFree> held(k);
  ERR_clear_error();
  if (!EVP_PKEY_is_a(k, "RSA")) throw std::runtime_error("cloudfront: the private key must be RSA");
  return wrap(held.release());
}

std::optional<CloudFrontSigner> NewCloudFrontSigner(std::string_view keyPairID, std::string_view privateKey) {
  if (keyPairID.empty() && privateKey.empty()) return std::nullopt;
  if (keyPairID.empty() || privateKey.empty())
    throw std::runtime_error("VELORA_CF_KEY_PAIR_ID and VELORA_CF_PRIVATE_KEY must both be set");
  return CloudFrontSigner(std::string(keyPairID), ParseCloudFrontKey(privateKey));
}

std::string CloudFrontSigner::Sign(std::string_view url, timeutil::Instant expiry) const {
  if (keyPairID_.empty() || !key_) throw std::runtime_error("cloudfront: no key pair configured");
  std::string_view base = url, query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    base = url.substr(0, q);
    query = url.substr(q + 1);
  }
  const std::string policy = cloudFrontPolicy(base, expiry);

  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig;
  size_t sigLen = 0;
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key_.get()) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(policy.data()),
                           policy.size()) == 1;
  if (ok) {
    sig.resize(sigLen);
    ok = EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                        reinterpret_cast<const unsigned char*>(policy.data()), policy.size()) == 1;
    sig.resize(sigLen);
  }
  if (!ok) throw std::runtime_error("cloudfront: could not sign: " + opensslError("RSA signature failed"));

  std::string params = "Policy=" + cloudFrontEncode(policy) + "&Signature=" + cloudFrontEncode(sig) +
                       "&Key-Pair-Id=" + keyPairID_;
  std::string out(base);
  out += '?';
  if (!query.empty()) {
    out += query;
    out += '&';
  }
  out += params;
  return out;
}

}  // namespace velora::s3
