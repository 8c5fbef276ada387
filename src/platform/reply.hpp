#pragma once
// The answer to one call from the page: exactly one of ok or error, from any thread.
// An implementation answers with an error of its own when it is dropped unanswered.

#include <memory>
#include <string>

#include "base/json.hpp"

namespace pv {

class Reply {
 public:
  virtual ~Reply() = default;
  virtual void ok(Json value) = 0;
  virtual void error(std::string text) = 0;
  // A value whose objects keep their declared key order (a record). A channel that carries only
  // byte-ordered values answers it as ok with the same value.
  virtual void ok_ordered(OrderedJson value) { ok(Json::parse(json_dump(value))); }
};
using ReplyPtr = std::shared_ptr<Reply>;

}  // namespace pv
