// A stand-in for kicad-cli on Windows, doing what the POSIX tests' shell
// script does (kicad_checks_support.h): it logs each call's arguments (one per
// line, "--END--" after each call) to <program>.log and behaves as the text in
// <program>.mode says. The tests copy it into their scratch folder.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The first call, given no buffer, returns the size in UTF-8 bytes, which can exceed the number of
// wide characters. Because the length is passed explicitly, no terminator is counted, so the
// string ends with the text itself. Empty text returns early since the API rejects a length of
// zero.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Binary modes keep "\n" from becoming "\r\n". The default replaces the file, while the log passes
// "ab" to append. A path that cannot be opened writes nothing.
void writeFile(const std::wstring& path, const std::string& text, const wchar_t* how = L"wb") {
  if (FILE* f = ::_wfopen(path.c_str(), how)) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// A file that cannot be opened reads as empty, so without a .mode file the program matches no mode
// and exits with 0.
std::string readFile(const std::wstring& path) {
  std::string text;
  if (FILE* f = ::_wfopen(path.c_str(), L"rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();  // as $(cat) does
  return text;
}

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Starts this program again as a grandchild that only sleeps; its process id.
DWORD startSleeper(const std::wstring& self) {
  // CreateProcessW may write into the command line, so it needs a mutable buffer of its own. The
  // quotes keep a program path with spaces in one argument.
  std::wstring commandLine = L"\"" + self + L"\" --fake-sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return 0;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  // Closing the handles does not end the sleeper; it runs on and is known only by this id.
  return info.dwProcessId;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  // This comes before the mode is read: in "sleep" mode the grandchild would otherwise start a
  // sleeper of its own.
  if (argc >= 2 && std::wstring(argv[1]) == L"--fake-sleep") {
    ::Sleep(300000);
    return 0;
  }
  wchar_t module[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
  const std::wstring self(module, length);
  // Answered before the log is written, so a version query leaves no entry there.
  if (argc >= 2 && std::wstring(argv[1]) == L"--version") {
    out("9.0.0\n");
    return 0;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  std::string log;
  for (const std::string& a : args) log += a + "\n";
  writeFile(self + L".log", log + "--END--\n", L"ab");

  const std::string mode = readFile(self + L".mode");
  std::string output;
  // The value after the last "-o" wins. A trailing "-o" without a value is ignored, because the
  // loop looks back from each value to the argument before it.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "-o") output = args[i];
  }
  const std::wstring outPath = widen(output);
  if (mode == "report") {
    writeFile(outPath, R"({"source":"fake","ok":"text","truncated":"text","violations":[{"type":"fake_violation"}]})");
    return 0;
  }
  if (mode == "report_file") {
    writeFile(outPath, readFile(self + L".report"));
    return 0;
  }
  // A readable report together with a nonzero exit code.
  if (mode == "report_fail") {
    writeFile(outPath, R"({"source":"fake"})");
    return 2;
  }
  if (mode == "report_array") {
    writeFile(outPath, "[1,2]");
    out("plain text");
    return 0;
  }
  if (mode == "stdout_json") {
    out(R"({"from":"stdout"})");
    return 0;
  }
  if (mode == "garbage") {
    out("not json at all");
    return 3;
  }
  if (mode == "sleep") {
    // The grandchild's id is written first, so once .child exists, .grandchild has been dealt
    // with. The id is 0 if the sleeper did not start.
    writeFile(self + L".grandchild", std::to_string(startSleeper(self)) + "\n");
    writeFile(self + L".child", std::to_string(::GetCurrentProcessId()) + "\n");
    ::Sleep(300000);
    return 0;
  }
  // If stdout is a pipe with a smaller buffer, this write blocks until the other end reads.
  if (mode == "flood") {
    out(std::string(100000, 'a'));
    return 0;
  }
  if (mode == "export") {
    const std::string what = args.size() >= 3 ? args[2] : std::string();
    if (what == "gerbers") {
      // For gerbers and drill the output path is a folder that must already exist; for pos and
      // step it is the file itself.
      writeFile(outPath + L"/board-F_Cu.gtl", "%TF.GenerationSoftware,KiCad,Pcbnew,9.0.0*%\n");
      writeFile(outPath + L"/board-job.gbrjob", R"({"Vendor": "KiCad"})");
    } else if (what == "drill") {
      writeFile(outPath + L"/board.drl", "M48\n; DRILL file {KiCad 9.0.0}\n");
    } else if (what == "pos") {
      writeFile(outPath, "kicad pos");
    } else if (what == "step") {
      writeFile(outPath, "ISO-10303-21;\nREAL MODEL\n");
    }
    return 0;
  }
  if (mode == "fail") {
    // A missing path yields INVALID_FILE_ATTRIBUTES, whose bits are all set and would pass for a
    // directory, so it is tested first. An existing folder is left alone.
    const DWORD attributes = ::GetFileAttributesW(outPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      writeFile(outPath, "partial");
    return 1;
  }
  return 0;
}
