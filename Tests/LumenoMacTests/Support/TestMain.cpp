#include <gtest/gtest.h>

#include <QCoreApplication>

// The Qt adapters need an application object; its event loop is not needed, since they run on
// their own threads.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
