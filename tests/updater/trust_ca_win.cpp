// Adds a test CA to the current user's Root certificate store, so that WinHTTP trusts servers
// whose certificates it signed: norvanta-trust-ca <certificate.der>. Meant for the test prefix
// only. (Windows asks the user to confirm a new root in this store; Wine adds it silently.)
#include <windows.h>
// After windows.h:
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: norvanta-trust-ca <certificate.der>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (der.empty()) {
        std::fprintf(stderr, "norvanta-trust-ca: cannot read the certificate\n");
        return 1;
    }
    HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store == nullptr) {
        std::fprintf(stderr, "norvanta-trust-ca: cannot open the Root store (%lu)\n",
                     ::GetLastError());
        return 1;
    }
    const BOOL added = ::CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD error = ::GetLastError();
    ::CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "norvanta-trust-ca: the certificate was not added (%lu)\n", error);
        return 1;
    }
    return 0;
}
