// The small videos scripts/make-test-videos makes for the video tests, made
// once for the test run by a CTest fixture, or by the test binary itself
// when it runs alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ondel {

inline std::string TestVideo(const std::string& name) {
    const std::string folder = ONDEL_TEST_VIDEOS;
    if (!std::filesystem::exists(folder + "/anim.gif")) {
        const std::string make = std::string(ONDEL_SOURCE_DIR) + "/scripts/make-test-videos " + folder;
        if (std::system(make.c_str()) != 0) ADD_FAILURE() << "cannot make the test videos: " << make;
    }
    return folder + "/" + name;
}

}  // namespace ondel
