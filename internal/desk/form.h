// Inside desk: a run request's multipart form as it streams in, with the zip
// part written straight into an upload copy.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/platform.h"

namespace kestrova::desk {

// The values in memory, the zip part in its upload copy, nothing else kept.
// Once the zip is past its limit, or the body past what a run request holds,
// the rest is read and dropped: the values before that point are kept, and
// no later part counts.
class Form {
 public:
  Form() = default;
  // Whatever happened to the form, the upload copy goes unless it was kept.
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // The content reader's two callbacks: a part begins, a part's bytes come.
  // False ends the reading: the values went past the room they have.
  bool header(const httplib::MultipartFormData& part);
  bool content(const char* data, size_t n);

  // The first value of `name`, empty when the form has none.
  std::string get(const std::string& name) const;
  // The zip or the whole body went past its limit.
  bool over() const { return over_; }
  // Closes the upload copy of the zip part and gives its path, or why there
  // is no copy; nothing when the form had no zip part. A late error of the
  // closing shows when the test reads the zip.
  std::optional<Result<std::filesystem::path>> closeZip();
  // The upload copy is no longer the form's to remove.
  void keepZip() { keepZip_ = true; }

 private:
  std::map<std::string, std::string> values_;  // the first value of each name
  size_t memory_ = 0;                          // bytes of all values and their names, repeated ones too
  uint64_t total_ = 0;                         // bytes of all parts
  bool over_ = false;                          // the rest is dropped

  enum class Part { Value, Zip, Dropped } part_ = Part::Dropped;
  std::string* value_ = nullptr;  // where the current value goes; null for a repeated name

  bool sawZip_ = false;
  std::optional<platform::NewFile> zip_;  // the upload copy
  std::optional<Error> zipError_;         // making or writing the copy failed
  uint64_t zipSize_ = 0;
  bool keepZip_ = false;
};

}  // namespace kestrova::desk
