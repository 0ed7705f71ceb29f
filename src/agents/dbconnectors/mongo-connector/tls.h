// The TLS files of a connection candidate, read and checked before libmongoc is handed their
// names, so that problems are reported in the agent's own words and the attempt can go on (or
// stop) as it should: a file that cannot be read (anything but a regular file is refused, a FIFO
// included, and so is one over a few MiB) stops the attempt, and so does a CA file that holds no
// certificate (trust is never widened to the system's authorities instead); a client
// certificate and key that do not pair up are left out with a warning.
//
// Stateless; any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/dbconnectors/mongo-connector/mongo_client.h"

namespace qx::mongoconnector {

// Checks "sslCA" and "sslKey" of a candidate (either may be empty), logs what it finds and
// returns the files the client should load.
DriverResult<TLSOptions> PrepareTLS(const std::string& ca_file, const std::string& key_file);

// The number of certificates that parse in PEM text.
int CountCertificates(std::string_view pem);
// Whether one PEM text holds a certificate and the private key that belongs to it; the reason
// when it does not.
std::optional<std::string> CheckKeyPair(std::string_view pem);

}  // namespace qx::mongoconnector
