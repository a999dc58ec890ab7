#include "proc_control/shared_memory.hpp"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace oxlan::proc_control {
namespace {

// A segment is gone at once when nothing has it attached, and only once the last attachment
// goes otherwise; one that is gone already, or never was, is no failure.
TEST(RemoveSharedMemory, GoesNowOrWithItsLastAttachment) {
  const int unattached = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  const int attached = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(unattached, 0);
  ASSERT_GE(attached, 0);
  void* const mapped = ::shmat(attached, nullptr, 0);
  ASSERT_NE(mapped, reinterpret_cast<void*>(-1));

  EXPECT_TRUE(remove_shared_memory(unattached));
  shmid_ds status{};
  EXPECT_EQ(::shmctl(unattached, IPC_STAT, &status), -1);
  EXPECT_TRUE(remove_shared_memory(unattached));

  EXPECT_TRUE(remove_shared_memory(attached));
  ASSERT_EQ(::shmctl(attached, IPC_STAT, &status), 0);  // marked, still held
  EXPECT_NE(status.shm_perm.mode & SHM_DEST, 0u);
  ASSERT_EQ(::shmdt(mapped), 0);
  EXPECT_EQ(::shmctl(attached, IPC_STAT, &status), -1);
  EXPECT_TRUE(remove_shared_memory(attached));
}

}  // namespace
}  // namespace oxlan::proc_control
