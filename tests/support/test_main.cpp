// The main of every test program: GoogleTest's, and a listener that, when
// a row of a table fails, says where that row is written, so that the
// reader goes to the row to mend rather than to the test that read it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The row's name as GoogleTest printed the parameter: a row prints as its
// name, a string with quotes around it.
std::string row_name_of(const char* printed)
{
    std::string name = printed;
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return name;
}

// Each line of the tests' sources that writes "`name`", as FILE:LINE, and
// in `count` how many there are.
std::string lines_writing(const std::string& name, int& count)
{
    const std::string quoted = '"' + name + '"';
    const fs::path sources = TILETOOLS_TESTS_SOURCE_DIR;
    std::string found;
    count = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(sources, error)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".h")
            continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (line.find(quoted) == std::string::npos)
                continue;
            ++count;
            found += "  " + entry.path().lexically_relative(sources.parent_path()).string() + ":"
                + std::to_string(number) + "\n";
        }
    }
    return found;
}

class row_locator : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& test) override
    {
        if (!test.result()->Failed() || test.value_param() == nullptr)
            return;
        const std::string name = row_name_of(test.value_param());
        int count = 0;
        const std::string found = lines_writing(name, count);
        // A name written in many places (a tool's name) is no row of its own.
        if (count > 0 && count <= 3)
            std::printf("The failing row %s is written at\n%s", name.c_str(), found.c_str());
        else
            std::printf("The failing row %s is made by code or written in many places: see "
                        "the table beside the test at %s:%d\n",
                        name.c_str(), test.file(), test.line());
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new row_locator);
    return RUN_ALL_TESTS();
}
