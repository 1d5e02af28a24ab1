#include "serve_support.hpp"

#include <chrono>
#include <stdexcept>

namespace olmex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void install_test_model(const fs::path& home) {
  const fs::path source = fs::path(OLMEX_BUILD_DIR) / "test-model";
  const fs::path target = home / "models" / "e5-small";
  fs::create_directories(target);
  for (const char* file : {"model.onnx", "sentencepiece.bpe.model"})
    fs::copy_file(source / file, target / file, fs::copy_options::overwrite_existing);
}

Serve::Serve(const fs::path& home, std::vector<std::string> args, EnvChanges env) : home_(home) {
  log_ = home / "serve.log";
  env["OLMEX_HOME"] = home.string();
  args.insert(args.begin(), "serve");
  process_ = std::make_unique<CoreProcess>(args, env, log_);
  const bool up = eventually([&] {
    const std::string text = slurp(home / "port");
    if (text.empty() || text.back() != '\n') return false;
    port_ = std::stoi(text);
    return true;
  }, 30s);
  if (!up) throw std::runtime_error("serve did not start: " + slurp(log_));
  std::string token = slurp(home / "token");
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  token_ = token;
}

Serve::~Serve() {
  if (process_ && !process_->wait(0ms)) {
    process_->signal(SIGTERM);
    process_->wait(10s);
  }
}

std::unique_ptr<httplib::Client> Serve::client(bool with_token) const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client->set_connection_timeout(5);
  client->set_read_timeout(30);
  if (with_token) client->set_bearer_token_auth(token_.c_str());
  return client;
}

Serve::Answer answer_of(const httplib::Result& result) {
  Serve::Answer answer;
  if (!result) return answer;
  answer.status = result->status;
  answer.text = result->body;
  answer.headers = result->headers;
  answer.body = Json::parse(result->body, nullptr, false);
  if (answer.body.is_discarded()) answer.body = nullptr;
  return answer;
}

Serve::Answer Serve::get(const std::string& path) const { return answer_of(client()->Get(path.c_str())); }

Serve::Answer Serve::post(const std::string& path, const std::string& body) const {
  return answer_of(client()->Post(path.c_str(), body, "application/json"));
}

Serve::Answer Serve::del(const std::string& path) const { return answer_of(client()->Delete(path.c_str())); }

}  // namespace olmex::testing
