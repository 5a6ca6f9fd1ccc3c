// Where the C++ benchmarks find the example meshes.
#pragma once

#include <string>

// argv[1] when given and not empty, else examples/data beside the
// benchmark sources.
inline std::string bench_data_dir(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != 0) return argv[1];
    const std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/../examples/data";
}
