// Open, release and mmap of the per-CPU devices. A device file acts for the
// task that opened it (its identity, kept in the file's private data) and
// for the CPU its minor number names.
#include "driver/src/main/ppm_device.h"

#include <cerrno>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/mutex.h"
#include "driver/kernel/printk.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_params.h"

namespace {

task_struct *file_identity(const struct file *filp) { return static_cast<task_struct *>(file_private_data(filp)); }

// The minor names a CPU; beyond the possible ones there is no ring to use.
bool ring_cpu_valid(unsigned int cpu) { return cpu < nr_cpu_ids() && cpu_possible(cpu); }

}  // namespace

int ppm_open(struct inode *inode, struct file *filp)
{
	task_struct *consumer_id = get_current();
	// Kept even if the open fails: the file is the task's from now on.
	file_set_private_data(filp, consumer_id);
	const unsigned int ring_no = iminor(inode);
	int ret;

	mutex_lock(&g_consumer_mutex);

	bool created = false;
	ppm_consumer_state *consumer = ppm_find_consumer(consumer_id);
	if (consumer) {
		if (verbose)
			pr_info("found already existent consumer %p", static_cast<void *>(consumer_id));
	} else {
		// Beyond 32 consumers there would be no reg_index left to tell
		// them apart in the tracepoint masks.
		const u32 registered = ppm_count_consumers();
		if (registered >= max_consumers || registered >= PPM_MAX_REG_INDEXES) {
			pr_err("maximum number of consumers reached");
			ret = -EBUSY;
			goto out;
		}
		pr_info("adding new consumer %p", static_cast<void *>(consumer_id));
		consumer = ppm_create_consumer(consumer_id);
		if (!consumer) {
			ret = -ENOMEM;
			goto out;
		}
		created = true;
	}

	{
		ppm_cpu_ring *ring = ring_cpu_valid(ring_no) ? ppm_consumer_ring(consumer, ring_no) : nullptr;
		if (!ring || !ring->allocated || !ring->data) {
			// A consumer made by this very open has no ring open and no
			// tracepoint: left registered, it would only count against
			// max_consumers until its task happened to open and close
			// another ring.
			if (created)
				check_remove_consumer(consumer, true);
			ret = -ENODEV;
			goto out;
		}

		if (ring->open) {
			pr_err("invalid operation: attempting to open device %d multiple times for consumer %p", ring_no,
			       static_cast<void *>(consumer_id));
			ret = -EBUSY;
			goto out;
		}

		if (verbose)
			pr_info("opening ring %d, consumer %p", ring_no, static_cast<void *>(consumer_id));

		ppm_reset_consumer_settings(consumer);
		reset_ring_buffer(ring);
		ring->open = true;
		ret = 0;
	}

out:
	mutex_unlock(&g_consumer_mutex);
	return ret;
}

int ppm_release(struct inode *inode, struct file *filp)
{
	task_struct *consumer_id = file_identity(filp);
	const unsigned int ring_no = iminor(inode);
	int ret;

	mutex_lock(&g_consumer_mutex);

	ppm_consumer_state *consumer = ppm_find_consumer(consumer_id);
	if (!consumer) {
		pr_err("release: unknown consumer %p", static_cast<void *>(consumer_id));
		ret = -EBUSY;
		goto out;
	}

	{
		ppm_cpu_ring *ring = ring_cpu_valid(ring_no) ? ppm_consumer_ring(consumer, ring_no) : nullptr;
		if (!ring || !ring->open) {
			pr_err("attempting to close unopened device %d for consumer %p", ring_no,
			       static_cast<void *>(consumer_id));
			ret = -EBUSY;
			goto out;
		}

		if (verbose) {
			// The counters are the recording path's; a racing increment
			// only makes the line a little stale.
			const ppm_ring_status *st = ring->status;
			auto c = [](const u64 &v) { return static_cast<unsigned long long>(READ_ONCE(v)); };
			pr_info("closing ring %d, consumer:%p evt:%llu, dr_buf:%llu, dr_buf_clone_fork_x:%llu, dr_buf_execve_x:%llu, dr_buf_connect_e:%llu, dr_buf_connect_x:%llu, dr_buf_open_e:%llu, dr_buf_open_x:%llu, dr_buf_dir_file_x:%llu, dr_buf_other_x:%llu, dr_buf_close_exit:%llu, dr_buf_proc_exit:%llu, dr_pf:%llu, pr:%llu, cs:%llu",
				ring_no, static_cast<void *>(consumer_id), c(st->evt), c(st->dr_buf),
				c(st->dr_buf_clone_fork_x), c(st->dr_buf_execve_x), c(st->dr_buf_connect_e),
				c(st->dr_buf_connect_x), c(st->dr_buf_open_e), c(st->dr_buf_open_x),
				c(st->dr_buf_dir_file_x), c(st->dr_buf_other_x), c(st->dr_buf_close_exit),
				c(st->dr_buf_proc_exit), c(st->dr_pf), c(st->pr), c(st->cs));
		}

		ring->open = false;
		check_remove_consumer(consumer, true);
		ret = 0;
	}

out:
	mutex_unlock(&g_consumer_mutex);
	return ret;
}

int ppm_mmap(struct file *filp, struct vm_area_struct *vma)
{
	task_struct *consumer_id = file_identity(filp);
	int ret;

	mutex_lock(&g_consumer_mutex);

	ppm_consumer_state *consumer = ppm_find_consumer(consumer_id);
	if (!consumer) {
		pr_err("mmap: unknown consumer %p", static_cast<void *>(consumer_id));
		ret = -EIO;
		goto out;
	}

	if (vma->vm_pgoff != 0) {
		pr_err("invalid pgoff %lu, must be 0", vma->vm_pgoff);
		ret = -EIO;
		goto out;
	}

	{
		const unsigned long useraddr = vma->vm_start;
		const long length = static_cast<long>(vma->vm_end - vma->vm_start);
		const unsigned int ring_no = iminor(file_inode(filp));

		if (verbose)
			pr_info("mmap for consumer %p, CPU %d, start=%lu len=%ld page_size=%lu",
				static_cast<void *>(consumer_id), ring_no, useraddr, length,
				static_cast<unsigned long>(PAGE_SIZE));

		ppm_cpu_ring *ring = ring_cpu_valid(ring_no) ? ppm_consumer_ring(consumer, ring_no) : nullptr;
		if (!ring || !ring->allocated) {
			// Only a file whose open made this ring usable reaches here;
			// anything else has no pages to show.
			ret = -ENODEV;
			goto out;
		}

		if (static_cast<unsigned long>(length) <= PAGE_SIZE) {
			if (verbose)
				pr_info("mapping the ring info");
			// The consumer writes tail here, so the page may be mapped
			// writable; it gets exactly the access the area was asked
			// for, never more.
			const pgprot_t prot = (vma->vm_flags & VM_WRITE) ? PAGE_SHARED : PAGE_READONLY;
			vma->vm_page_prot = prot;
			ret = remap_pfn_range(vma, useraddr, vmalloc_to_pfn(ring->status), PAGE_SIZE, prot);
			if (ret < 0)
				pr_err("remap_pfn_range failed (1)");
			goto out;
		}

		if (static_cast<u64>(length) == 2 * consumer->ring_bytes) {
			if (verbose)
				pr_info("mapping the data buffer");
			if (vma->vm_flags & VM_WRITE) {
				pr_err("invalid mmap flags 0x%lx", vma->vm_flags);
				ret = -EIO;
				goto out;
			}
			// Read-only pages: only the driver writes records, and the
			// area was refused write access above.
			const pgprot_t prot = PAGE_READONLY;
			const unsigned long half = static_cast<unsigned long>(length) / 2;
			// Each page of a vmalloc buffer may sit anywhere, so pages are
			// looked up and installed one by one: the ring, then the same
			// pages again right behind it.
			for (unsigned long pass = 0; pass < 2; ++pass) {
				for (unsigned long k = 0; k < half; k += PAGE_SIZE) {
					vma->vm_page_prot = prot;
					ret = remap_pfn_range(vma, useraddr + pass * half + k, vmalloc_to_pfn(ring->data + k),
							      PAGE_SIZE, prot);
					if (ret < 0) {
						pr_err("remap_pfn_range failed (1)");
						goto out;
					}
				}
			}
			ret = 0;
			goto out;
		}

		pr_err("Invalid mmap size %ld", length);
		ret = -EIO;
	}

out:
	mutex_unlock(&g_consumer_mutex);
	return ret;
}
