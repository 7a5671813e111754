// Stores a domain password for a server in the current user's Credential
// Manager, as "Windows Credentials" does:
//   stored_credential.exe SERVER DOMAIN\USER PASSWORD
// Wine's NTLM signs the account in with it where Windows would use the
// logon session's own secret.
#include <windows.h>

#include <wincred.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_DOMAIN_PASSWORD;
  credential.TargetName = argv[1];
  credential.UserName = argv[2];
  credential.CredentialBlob = reinterpret_cast<BYTE*>(argv[3]);
  credential.CredentialBlobSize = static_cast<DWORD>(std::wcslen(argv[3]) * sizeof(wchar_t));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return CredWriteW(&credential, 0) ? 0 : 1;
}
