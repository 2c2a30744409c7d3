// The test programs' main: GoogleTest's, with this program's own boxes
// watched for every test (see BoxWatch.h).
#include <gtest/gtest.h>

#include "BoxWatch.h"

namespace {

class TOwnBoxes : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { OwnBoxes().ExpectNone(); }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    OwnBoxes();
    testing::UnitTest::GetInstance()->listeners().Append(new TOwnBoxes);
    return RUN_ALL_TESTS();
}
