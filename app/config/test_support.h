#pragma once
// Test fixtures for config.toml: a private directory that config_path points at, and Python's
// tomllib as an independent reader of what we write.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <memory>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/os/secret_store.h"

namespace tessary::app::config::testing {

// A fresh directory per test; TESSARY_CONFIG names config.toml inside it and the memory of the
// last valid content starts empty.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path file() const { return dir_ / "config.toml"; }
  std::string read() const;
  void write(const std::string& text) const;

  std::filesystem::path dir_;
};

// A ConfigDir whose protected values go through fake_secret_store("me"), with English texts: what
// the stores and the host's tests need.
class StoreDir : public ConfigDir {
 protected:
  void SetUp() override;
  void TearDown() override;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);
// The file as Python's tomllib reads it, as JSON (date-times as their ISO text); nullopt when
// tomllib refuses it.
std::optional<nlohmann::json> python_toml(const std::filesystem::path& p);
std::optional<nlohmann::json> python_toml_text(const std::string& text);
std::vector<std::optional<nlohmann::json>> python_toml_texts(const std::vector<std::string>& texts);
std::filesystem::path make_temp_dir();

// A store whose blobs are the same for the same input (for golden files): the account name, the
// label and the data, XOR-ed. Another account's store refuses them like the real one does.
std::shared_ptr<os::SecretStore> fake_secret_store(std::string account = "me");

// Captures every log line (all levels) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;

 private:
  std::shared_ptr<std::ostringstream> out_;
  std::shared_ptr<std::mutex> mu_;
};
std::string testdata(const std::string& name);

}  // namespace tessary::app::config::testing
