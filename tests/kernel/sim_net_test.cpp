// The sim's descriptor tables and the reference counts the socket tests rely
// on to find leaks.
#include <gtest/gtest.h>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_net.h"

namespace {

class SimNet : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }
};

TEST_F(SimNet, LookupTakesAReferenceAndPutDropsIt)
{
	task_struct *task = get_current();
	struct socket *s = sim::open_socket(task, 3, AF_INET);
	EXPECT_EQ(sim::file_count(s->file), 1);  // the table's

	int err = 0;
	struct socket *found = sockfd_lookup(3, &err);
	ASSERT_EQ(found, s);
	EXPECT_EQ(socket_sk(found), s->sk);
	EXPECT_EQ(sim::file_count(s->file), 2);
	EXPECT_EQ(sim::held_file_refs(), 1);

	// Closing the descriptor while the reference is held keeps the file.
	sim::close_fd(task, 3);
	EXPECT_EQ(sim::file_count(s->file), 1);
	EXPECT_EQ(sockfd_lookup(3, &err), nullptr);
	EXPECT_EQ(err, -EBADF);
	sockfd_put(found);
	EXPECT_EQ(sim::file_count(s->file), 0);
	EXPECT_EQ(sim::held_file_refs(), 0);

	// A second release is caught, not counted below zero.
	fput(s->file);
	EXPECT_EQ(sim::fput_underflows(), 1);
	EXPECT_EQ(sim::file_count(s->file), 0);
}

TEST_F(SimNet, LookupOfWhatIsNotASocket)
{
	task_struct *task = get_current();
	struct file *f = sim::new_file();
	sim::install_fd(task, 4, f);
	int err = 0;
	EXPECT_EQ(sockfd_lookup(4, &err), nullptr);
	EXPECT_EQ(err, -ENOTSOCK);
	EXPECT_EQ(sim::held_file_refs(), 0) << "the failed lookup drops its reference";
	EXPECT_EQ(sim::file_count(f), 1);
	for (int fd : {-1, 5, 1 << 20}) {
		err = 0;
		EXPECT_EQ(sockfd_lookup(fd, &err), nullptr);
		EXPECT_EQ(err, -EBADF);
	}
}

TEST_F(SimNet, TablesArePerProcessAndSharedByThreads)
{
	task_struct *a = sim::create_task(100, 100);
	task_struct *a2 = sim::create_task(101, 100);
	task_struct *b = sim::create_task(200, 200);
	sim::share_files(a, a2);
	struct socket *s = sim::open_socket(a, 3, AF_UNIX);

	for (auto [task, visible] : {std::pair{a, true}, {a2, true}, {b, false}}) {
		sim::set_current(task);
		struct file *f = fget(3);
		EXPECT_EQ(f != nullptr, visible) << task_pid_nr(task);
		if (f) {
			EXPECT_EQ(sock_from_file(f), s);
			fput(f);
		}
	}
	// Replacing a descriptor releases the table's reference on the old file.
	sim::install_fd(a, 3, sim::new_file());
	EXPECT_EQ(sim::file_count(s->file), 0);
	EXPECT_EQ(sim::held_file_refs(), 0);
}

TEST_F(SimNet, ResetForgetsDescriptors)
{
	sim::open_socket(get_current(), 3, AF_INET);
	ASSERT_NE(fget(3), nullptr);
	sim::reset();
	EXPECT_EQ(fget(3), nullptr);
	EXPECT_EQ(sim::held_file_refs(), 0);
}

}  // namespace
