// Puts a certificate into the current user's certificate stores, as a
// customer or an administrator would, and nowhere else:
//   trust_store FILE.der [ROOT] [CA]
// removes it from both stores, then adds it to those named. Status 0 when done.
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

HCERTSTORE openUserStore(const wchar_t* name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 120;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), {});
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()));
  if (cert == nullptr) return 121;
  for (const wchar_t* name : {L"Root", L"CA"}) {
    HCERTSTORE store = openUserStore(name);
    if (store == nullptr) return 122;
    while (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr))
      if (!CertDeleteCertificateFromStore(found)) return 123;
    CertCloseStore(store, 0);
  }
  for (int i = 2; i < argc; ++i) {
    const std::wstring name = std::wstring(argv[i]) == L"ROOT" ? L"Root" : argv[i];
    HCERTSTORE store = openUserStore(name.c_str());
    if (store == nullptr) return 124;
    const BOOL added = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    if (!added) return 125;
  }
  CertFreeCertificateContext(cert);
  return 0;
}
