#pragma once
// The database server the test script started (scripts/postgres): its ODBC
// connection string and password come in KELVO_TEST_ODBC and
// KELVO_TEST_ODBC_PASSWORD. Each test works in a schema of its own, made at
// connection, so that tests never see each other's records.
#include <cstdlib>
#include <random>
#include <string>

namespace kelvo::test {

inline bool HasTestServer() {
  const char* connection = std::getenv("KELVO_TEST_ODBC");
  return connection && *connection;
}

inline std::string TestServerPassword() {
  const char* password = std::getenv("KELVO_TEST_ODBC_PASSWORD");
  return password ? password : "";
}

// A new schema's target: "odbc:...;ConnSettings={...}".
inline std::string TestServerTarget(std::string schema = "") {
  if (schema.empty()) schema = "t" + std::to_string(std::random_device()()) + std::to_string(std::random_device()());
  return std::string("odbc:") + std::getenv("KELVO_TEST_ODBC") + ";ConnSettings={CREATE SCHEMA IF NOT EXISTS " +
         schema + ";SET search_path TO " + schema + "}";
}

}  // namespace kelvo::test
