// A certificate authority made for one test run, and a server certificate it signed, for the
// loopback HTTPS servers of tests: a client that trusts only `authority` speaks real, fully
// checked TLS to a server that presents `certificate` and `key`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmira::testing {

struct TestCertificates {
  std::filesystem::path authority;    // the authority's certificate (PEM): what clients trust
  std::filesystem::path certificate;  // the server's certificate (PEM)
  std::filesystem::path key;          // the server's private key (PEM, mode 0600)
};

// Makes a fresh authority and a server certificate for 127.0.0.1 and `hostNames`, written into
// `folder` (which must exist) as ca.pem, server.pem and server-key.pem. Throws
// std::runtime_error when a step fails or a file is already there.
TestCertificates makeTestCertificates(const std::filesystem::path& folder,
                                      const std::vector<std::string>& hostNames = {});

}  // namespace velmira::testing
