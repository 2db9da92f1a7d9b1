// A run request's form: its values, the zip's upload copy and the limits.
#include "internal/desk/form.h"

#include <string_view>
#include <system_error>

#include "internal/localrun/run.h"

namespace kestrova::desk {
namespace {

namespace fs = std::filesystem;

// The largest zip accepted, exactly.
constexpr uint64_t kZipLimit = localrun::kMaxZipBytes;
// What the form's other values may hold in memory together.
constexpr size_t kMemory = 32u << 20;
// A run request at its largest: the zip at the limit, the other values at
// theirs, and room for the parts' headers. Past it the body is still read
// to its end, so that the browser gets the reply, but nothing more of it is
// kept or looked at.
constexpr uint64_t kMaxRunBody = kZipLimit + kMemory + (1u << 20);

}  // namespace

Form::~Form() {
  if (!zip_ || keepZip_) return;
  const fs::path path = zip_->Path();
  zip_.reset();  // closed before it is removed, which Windows needs
  // Nobody is left to tell: the request that made it has failed already.
  (void)platform::RemoveTree(path);
}

bool Form::header(const httplib::MultipartFormData& part) {
  if (over_) {
    part_ = Part::Dropped;
    return true;
  }
  if (!part.filename.empty()) {
    // Only the first file part named zip is the zip; other files are not ours.
    if (part.name != "zip" || sawZip_) {
      part_ = Part::Dropped;
      return true;
    }
    sawZip_ = true;
    part_ = Part::Zip;
    auto made = platform::NewFile::CreateTemp("kestrova-upload-", ".zip");
    if (made) zip_.emplace(std::move(*made));
    else zipError_ = made.error();
    return true;
  }
  part_ = Part::Value;
  // A name is kept with its value, and a part's header holds a name of up
  // to 8 KiB: without them in the count, many parts with empty values would
  // fill memory past the bound.
  memory_ += part.name.size();
  if (memory_ > kMemory) return false;
  auto [it, fresh] = values_.try_emplace(part.name);
  value_ = fresh ? &it->second : nullptr;
  return true;
}

bool Form::content(const char* data, size_t n) {
  if (over_) return true;
  total_ += n;
  if (total_ > kMaxRunBody) {
    over_ = true;
    return true;
  }
  switch (part_) {
    case Part::Value:
      memory_ += n;
      if (memory_ > kMemory) return false;
      if (value_) value_->append(data, n);
      return true;
    case Part::Zip:
      zipSize_ += n;
      // The refusal comes once the whole body is in.
      if (zipSize_ > kZipLimit) over_ = true;
      if (over_ || !zip_ || zipError_) return true;
      if (auto wrote = zip_->Write(std::string_view(data, n)); !wrote) zipError_ = wrote.error();
      return true;
    case Part::Dropped:
      return true;
  }
  return true;
}

std::string Form::get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

std::optional<Result<fs::path>> Form::closeZip() {
  if (!sawZip_) return std::nullopt;
  if (zipError_) return Fail(*zipError_);
  (void)zip_->Close();
  return zip_->Path();
}

}  // namespace kestrova::desk
