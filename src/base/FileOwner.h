#pragma once
// A C stream with one owner, closed on every path.
#include <cstdio>
#include <memory>

namespace kelvo {

struct TFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TFileOwner = std::unique_ptr<std::FILE, TFileCloser>;

}  // namespace kelvo
