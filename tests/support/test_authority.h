#pragma once
// A certificate authority made for one test run with the openssl program:
// ca.pem (and ca.der) signs server.pem (and server.der) / server.key for the
// name "localhost", and expired.pem, the same but valid only in 2020;
// other.pem (and other.der) is an authority that signed nothing.
#include <filesystem>
#include <string>

namespace vk::test {

class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // False when the openssl program failed; the files are then incomplete.
  bool ready() const { return ready_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool ready_ = false;
};

}  // namespace vk::test
