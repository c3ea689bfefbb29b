// A frame's encoded bytes: made once, never changed, and shared by every
// holder. The frame store's history and its latest-frame map, a recorder
// draining the store and the cycle record that carries the frame to the file
// all hold the same bytes; handing a frame on costs a reference count, not a
// copy of tens or hundreds of kilobytes (under the store's lock, too).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include "common/bytes.h"

namespace kiv::frame {

class FrameBytes {
 public:
  using value_type = std::uint8_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  FrameBytes() = default;  // empty
  // Takes the bytes over without copying them. Implicit from a temporary
  // only: sharing a buffer someone else still holds would need a copy, which
  // is spelled out (FrameBytes(common::Bytes(view))).
  FrameBytes(common::Bytes&& bytes)  // NOLINT(google-explicit-constructor)
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const common::Bytes>(std::move(bytes))) {}
  FrameBytes(std::initializer_list<std::uint8_t> bytes) : FrameBytes(common::Bytes(bytes)) {}
  FrameBytes(const common::Bytes&) = delete;

  const std::uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  common::ByteView view() const { return {data(), size()}; }
  operator common::ByteView() const { return view(); }  // NOLINT(google-explicit-constructor)

  // Whether both hold the very same bytes (not merely equal ones).
  bool shares_with(const FrameBytes& other) const { return bytes_ != nullptr && bytes_ == other.bytes_; }

  // Equal content; a FrameBytes on the right converts to its view.
  friend bool operator==(const FrameBytes& a, common::ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const common::Bytes> bytes_;  // null when empty
};

}  // namespace kiv::frame
