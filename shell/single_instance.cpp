#include "shell/single_instance.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "net/http_client.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/instance.h"

namespace brovik {

std::string instanceLockName(const std::string& dataOption) {
  std::string name = "Local\\Brovik";
  if (dataOption.empty()) return name;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = sha256(dataOption);
  name += '-';
  for (size_t i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name;
}

bool askExistingToFocus(const std::filesystem::path& dir) {
  auto text = readFile(dir / "instance.json");
  if (!text.isOk()) return false;
  const auto info = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) return false;
  const auto port = info.find("port");
  if (port == info.end() || !port->is_number_integer()) return false;
  const auto p = port->get<long long>();
  if (p <= 0 || p > 65535) return false;

  const auto key = info.find("key");
  if (key == info.end() || !key->is_string()) return false;
  const std::string secret = key->get<std::string>();
  const std::string host = "127.0.0.1:" + std::to_string(p);

  // The record may be a crashed run's, and its port someone else's by now:
  // the answerer proves that it knows the key before it is sent the key.
  auto nonce = randomBytes(16);
  if (!nonce.isOk()) return false;
  const std::string n = toHex(*nonce);
  ClientRequest hello;
  hello.host = "127.0.0.1";
  hello.port = static_cast<int>(p);
  hello.path = "/api/hello?n=" + n;
  hello.headers = {{"Host", host}};
  hello.timeout = std::chrono::seconds(3);
  auto proof = httpExchange(hello);
  if (!proof.isOk() || proof->status != 200) return false;
  const auto answer = nlohmann::json::parse(proof->body, nullptr, /*allow_exceptions=*/false);
  const auto got = answer.is_object() ? answer.find("mac") : answer.end();
  if (got == answer.end() || !got->is_string() || got->get<std::string>() != helloProof(secret, n, static_cast<int>(p)))
    return false;

  ClientRequest req;
  req.method = "POST";
  req.host = "127.0.0.1";
  req.port = static_cast<int>(p);
  req.path = "/api/focus";
  req.headers = {{"Host", host}, {"X-Brovik", secret}};
  req.timeout = std::chrono::seconds(3);
  auto res = httpExchange(req);
  return res.isOk() && res->status == 204;
}

bool focusExisting(const std::string& dataOption, const std::filesystem::path& dir,
                   std::chrono::milliseconds retryDelay) {
  // The folder's own lock as well: another spelling of its path, or a link to
  // it, names another lock, and two programs writing one data.json lose
  // each other's records.
  if (holdInstanceLock(instanceLockName(dataOption)) != InstanceLock::taken &&
      holdFolderLock(dir) != InstanceLock::taken)
    return false;
  // The owner takes the lock before it binds its port, and writes
  // instance.json only once it serves on that port (before its store is
  // open), so a start right behind it finds no record at first: retry.
  for (int i = 0; i < 5; ++i) {
    if (askExistingToFocus(dir)) return true;
    std::this_thread::sleep_for(retryDelay);
  }
  errorBox("Brovik가 이미 실행 중이에요.\n작업 표시줄 오른쪽 트레이의 아이콘을 눌러 열어주세요.");
  return true;
}

}  // namespace brovik
