#include "support/test_authority.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vk::test {

namespace fs = std::filesystem;

TestAuthority::TestAuthority() : dir_(fs::temp_directory_path() / ("vk-tls-" + std::to_string(::getpid()))) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "server.ext") << "subjectAltName=DNS:localhost\n"
                                        "basicConstraints=CA:FALSE\n"
                                        "extendedKeyUsage=serverAuth\n";
  const std::string d = dir_.string();
  std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca = test\n[test]\ndatabase = " << d
                                 << "/index.txt\nnew_certs_dir = " << d << "\nserial = " << d
                                 << "/serial\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n";
  std::ofstream(dir_ / "index.txt");
  std::ofstream(dir_ / "serial") << "1000\n";
  // RSA: Wine 8 fails to verify some ECDSA signatures, at random from one key to the next.
  const std::string keys = " -newkey rsa:2048 -nodes";
  const std::string authority = " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
  for (const std::string& step : {
           "openssl req -x509" + keys + " -days 2 -subj /CN=Velkaro-Test-CA" + authority + " -keyout " + d +
               "/ca.key -out " + d + "/ca.pem",
           "openssl req -x509" + keys + " -days 2 -subj /CN=Other-CA" + authority + " -keyout " + d +
               "/other.key -out " + d + "/other.pem",
           "openssl req" + keys + " -subj /CN=localhost -keyout " + d + "/server.key -out " + d + "/server.csr",
           "openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem",
           "openssl x509 -in " + d + "/ca.pem -outform der -out " + d + "/ca.der",
           "openssl x509 -in " + d + "/other.pem -outform der -out " + d + "/other.der",
           "openssl x509 -in " + d + "/server.pem -outform der -out " + d + "/server.der",
           // Valid for one day in 2020: only "openssl ca" sets a start date.
           "openssl ca -batch -notext -config " + d + "/ca.cnf -cert " + d + "/ca.pem -keyfile " + d +
               "/ca.key -startdate 20200101000000Z -enddate 20200102000000Z -in " + d + "/server.csr -extfile " + d +
               "/server.ext -out " + d + "/expired.pem",
       }) {
    if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) return;
  }
  ready_ = true;
}

TestAuthority::~TestAuthority() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace vk::test
