#include "store/trace.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/thread_annotations.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

// Held across the size check, the rotation and the append of one record.
constinit Mutex trace_mutex;

}  // namespace

void trace_event(std::string_view kind, Json data) {
  std::string line;
  try {
    Json record = Json::object();
    record["data"] = std::move(data);
    record["kind"] = std::string(kind);
    record["ts"] = now_text();
    line = json_dump(record);
  } catch (...) {
    return;  // a record that cannot be built is lost, like one that cannot be written
  }
  line += '\n';

  MutexLock g(trace_mutex);
  const std::string path = data_dir() + "/trace.jsonl";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > TRACE_ROTATE_BYTES)
    (void)::rename(path.c_str(), (path + ".1").c_str());  // a failure is retried next record

  (void)append_to_file(path, PRIVATE_FILE_MODE, line);  // a record that cannot be written is lost
}

}  // namespace pv
