// The test program's own credentials prompt, exported by the name the program uses: answers from a
// list the test fills, and notes every site it was asked for.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace credentials {

struct Prompt {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> answers;  // given in order; none left: cancelled
    std::vector<std::string> asked;                            // the sites asked for
};

Prompt& Current();

inline void Answer(std::vector<std::pair<std::string, std::string>> answers)
{
    Prompt& p = Current();
    std::lock_guard<std::mutex> lock(p.lock);
    p.answers = std::move(answers);
    p.asked.clear();
}

inline std::vector<std::string> Asked()
{
    Prompt& p = Current();
    std::lock_guard<std::mutex> lock(p.lock);
    return p.asked;
}

}  // namespace credentials
