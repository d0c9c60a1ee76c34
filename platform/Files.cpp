#include "platform/Files.h"

namespace ql::platform {

std::string NativePath(std::string_view path) {
  std::string r(path);
  const char sep = PathSeparator();
  for (char& c : r)
    if (c == '\\' || c == '/') c = sep;
  return r;
}

std::string WithTrailingSeparator(std::string folder) {
  if (!folder.empty() && !IsPathSeparator(folder.back())) folder += PathSeparator();
  return folder;
}

std::string WithoutTrailingSeparator(std::string path) {
  if (!path.empty() && IsPathSeparator(path.back())) path.pop_back();
  return path;
}

std::string ParentDirectory(std::string_view path) {
  const size_t p = path.find_last_of(PathSeparator() == '\\' ? "\\/" : "/");
  if (p == std::string_view::npos) return std::string();
  return std::string(path.substr(0, p));
}

std::string ProgramDirectory() {
  const std::string dir = ParentDirectory(ProgramPath());
  return dir + PathSeparator();
}

Status WriteFileAtomically(const std::string& path, std::string_view bytes) {
  AtomicFileWriter writer(path);
  (void)writer.Write(bytes);  // a failure is kept by the writer and given by Commit
  return writer.Commit();
}

}  // namespace ql::platform
