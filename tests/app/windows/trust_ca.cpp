// tovan-test-trust-ca CA.pem: adds the tests' certificate authority to the
// machine's trusted roots, the store every chain WinHTTP builds reaches. For
// the throwaway Wine prefix of a test run only.

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Exit codes tell the set-up what went wrong: 2 for a wrong call, 1 for a file or store that
// failed, 0 once the certificate is in the store.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovan-test-trust-ca CA.pem\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  // With no output buffer this call only checks the PEM text and puts the decoded length in size,
  // which the buffer for the second call is made from.
  if (pem.empty() || !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                           nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "%s: no PEM certificate\n", argv[1]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                       nullptr, nullptr);
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!root) {
    std::fprintf(stderr, "open the machine's root store: error %lu\n", GetLastError());
    return 1;
  }
  // Replacing an existing entry lets the program run again on the same prefix without failing on a
  // duplicate.
  const bool added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Read before CertCloseStore, which may overwrite the thread's last error.
  const DWORD error = GetLastError();
  CertCloseStore(root, 0);
  if (!added) {
    std::fprintf(stderr, "add the certificate: error %lu\n", error);
    return 1;
  }
  return 0;
}
