// Where tests find the checkout and the build. The folders are written into one small file
// generated in the build tree, so no other test object names them and a clone in another
// folder compiles the tests to the same objects (a compiler cache hits).
#pragma once

#include <string>

namespace vq::testing {

// The root of the checkout the build was configured from.
const std::string& SourceDir();
// The built server binary.
const std::string& Binary();
// Where the engine tests' fixture keeps the test images and the registry serving them.
const std::string& EngineImagesDir();

}  // namespace vq::testing
