#pragma once

#include <string>
#include <vector>

namespace qvtest {

// A throw-away certificate authority made at test time and one server
// certificate it issued. caFile is a PEM file of the CA, removed with the object.
class TestCA {
 public:
  // The server certificate is valid for these DNS names (IP addresses in the
  // list become IP entries).
  explicit TestCA(const std::vector<std::string>& names = {"localhost"});
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  std::string caPem;
  std::string certPem;  // the server certificate
  std::string keyPem;   // its private key
  std::string caFile;
};

}  // namespace qvtest
