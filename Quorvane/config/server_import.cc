#include "Quorvane/config/server_import.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "Quorvane/foundation/log.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/http_get.h"

std::mutex g_ServerImportMutex;

namespace {

constexpr wchar_t kNoSuchProtocol[] = L"12006";

}  // namespace

CServerImport::CServerImport() : m_data(std::make_shared<SThreadData>()) {}

CServerImport::~CServerImport() {
  std::lock_guard lock(g_ServerImportMutex);
  m_data->threads.clear();
}

void CServerImport::Start(const std::vector<std::string>& urls, std::function<void(uint64_t)> onDone,
                          uint64_t context) {
  std::lock_guard lock(g_ServerImportMutex);
  // A fresh record: threads of the run before hold the old one and find
  // their ids gone from it.
  m_data->threads.clear();
  m_data = std::make_shared<SThreadData>();
  m_data->onDone = std::move(onDone);
  m_data->context = context;
  if (urls.empty()) m_data->finished = true;
  for (const std::string& url : urls) {
    std::thread thread(ImportThread, url, m_data);
    m_data->threads[thread.get_id()] = true;
    thread.detach();
  }
}

CServerImport::SThreadData CServerImport::Snapshot(size_t from) const {
  std::lock_guard lock(g_ServerImportMutex);
  SThreadData copy;
  if (from < m_data->servers.size())
    copy.servers.assign(m_data->servers.begin() + std::ptrdiff_t(from), m_data->servers.end());
  copy.urlsLoaded = m_data->urlsLoaded;
  copy.urlsFailed = m_data->urlsFailed;
  copy.serversFailed = m_data->serversFailed;
  copy.finished = m_data->finished;
  return copy;
}

void CServerImport::ImportThread(std::string url, std::shared_ptr<SThreadData> data) {
  std::string body;
  std::wstring error;
  std::vector<CDnsServer> parsed;
  int failed = 0;
  bool loaded = false;
  if (!Download(url, body, error)) {
    CLogMessage().SetError().Append(LogError, L"Cannot import servers from URL " + EscapeOutsideText(url) + L". " +
                                                  error);
  } else {
    ParseResolverList(body, parsed, url, failed);
    if (parsed.empty())
      CLogMessage().SetError().Append(LogError, L"No servers imported from URL " + EscapeOutsideText(url));
    else
      loaded = true;
  }
  std::lock_guard lock(g_ServerImportMutex);
  auto self = data->threads.find(std::this_thread::get_id());
  if (self == data->threads.end()) return;
  data->threads.erase(self);
  if (data->threads.empty()) data->finished = true;
  ++(loaded ? data->urlsLoaded : data->urlsFailed);
  data->serversFailed += failed;
  Merge(*data, parsed);
  if (data->onDone) data->onDone(data->context);
}

void CServerImport::Merge(SThreadData& data, std::vector<CDnsServer>& parsed) {
  for (CDnsServer& server : parsed) {
    std::string stamp, error;
    if (!server.ToStamp(stamp, error)) continue;
    if (!data.stampKeys.insert(stamp).second) continue;
    server.id = g_NextObjectId++;
    if (server.protocol == EDnsProtocol::DnsCrypt &&
        (server.name.find(L"cisco") != std::wstring::npos || server.name.find(L"quad9") != std::wstring::npos))
      server.dnscrypt_disable_padding = true;
    data.servers.push_back(std::move(server));
  }
}

bool CServerImport::Download(const std::string& url, std::string& body, std::wstring& error) {
  body.clear();
  platform::SHttpGetOptions options;
  options.maxBody = kMaxListSize;
  platform::SHttpBodyResult got = platform::HttpGet(url, options);
  if (platform::IsUnsupportedScheme(got.error)) {
    error = std::wstring(L"Could not open URL (error) ") + kNoSuchProtocol + L", neither http nor https).";
    return false;
  }
  if (got.error != 0) {
    error = Utf8ToWide(got.text.substr(0, 999)) + L".";
    return false;
  }
  if (got.status == 404) {
    error = L"File not found on the server (status 404).";
    return false;
  }
  if (got.status != 200) {
    error = L"Request failed with HTTP status " + std::to_wstring(got.status) + L" " + Utf8ToWide(url);
    return false;
  }
  if (got.contentLength < 0) {
    error = platform::kNoContentLengthText;
    return false;
  }
  if (got.contentLength > static_cast<int64_t>(kMaxListSize)) {
    error = L"File is too big.";
    return false;
  }
  if (got.contentLength == 0) {
    error = L"File is empty.";
    return false;
  }
  if (static_cast<int64_t>(got.body.size()) < got.contentLength) {
    error = L"File length mismatch (" + std::to_wstring(got.contentLength) + L", " +
            std::to_wstring(got.body.size()) + L").";
    return false;
  }
  body = std::move(got.body);
  return true;
}

namespace {

// An entry's heading: exactly two "#" and then a blank or the line's end.
bool IsEntryHeading(std::string_view line) {
  return line.size() >= 2 && line[0] == '#' && line[1] == '#' && (line.size() == 2 || line[2] == ' ');
}

void LogRefusedEntry(std::string_view nameBytes, const std::wstring& refusal, const std::string& url) {
  // A name too long to take is shown only in part.
  const bool cut = nameBytes.size() > kMaxServerNameLength;
  const std::wstring shown = EscapeOutsideText(nameBytes.substr(0, kMaxServerNameLength)) + (cut ? L"..." : L"");
  CLogMessage().SetError().Append(LogError, L"Cannot load sdns for server \"" + shown + L"\". " + refusal +
                                                L" URL=" + EscapeOutsideText(url));
}

}  // namespace

bool CServerImport::ParseResolverList(const std::string& body, std::vector<CDnsServer>& servers,
                                      const std::string& url, int& failed) {
  // The entry being read: its name, and whether it has found its stamp.
  std::optional<std::string_view> name;
  bool stampSeen = false;
  auto endEntry = [&] {
    if (name && !stampSeen) {
      LogRefusedEntry(*name, L"No stamp before the next heading.", url);
      ++failed;
    }
    name.reset();
  };
  const std::string_view text(body);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    const bool lastLine = end == text.size();
    pos = end + 1;
    if (!line.empty() && line[0] == '#') {
      endEntry();
      // A heading at the very end, with no line after it, names nothing.
      if (!IsEntryHeading(line) || lastLine) continue;
      std::string_view nameBytes = line.substr(2);
      nameBytes.remove_prefix(std::min(nameBytes.find_first_not_of(' '), nameBytes.size()));
      name = nameBytes;
      stampSeen = false;
      continue;
    }
    const size_t first = line.find_first_not_of(" \t");
    if (!name || stampSeen || first == std::string_view::npos || line.substr(first).rfind("sdns://", 0) != 0)
      continue;
    stampSeen = true;
    CDnsServer server;
    std::string error;
    std::wstring refusal;
    // An entry is taken only as the server dialog would take it.
    if (!server.FromStamp(std::string(line.substr(first)), error)) {
      refusal = LocaleTextToWideKeeping(error) + L".";
    } else {
      server.name = LocaleTextToWideKeeping(*name);
      if (CheckServerFields(server, refusal)) servers.push_back(std::move(server));
    }
    if (!refusal.empty()) {
      LogRefusedEntry(*name, refusal, url);
      ++failed;
    }
  }
  endEntry();
  return true;
}

bool CServerImport::ParseUrlList(const std::string& text, std::vector<std::string>& urls, std::wstring& error) {
  urls.clear();
  std::string lines;
  lines.reserve(text.size());
  for (char c : text)
    if (c != '\r') lines.push_back(c);
  size_t start = 0;
  while (start <= lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line.rfind("http://", 0) != 0 && line.rfind("https://", 0) != 0) {
      error = L"The URL must start with http:// or https://";
      return false;
    }
    urls.push_back(line);
  }
  return true;
}
