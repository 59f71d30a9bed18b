// Intrusive doubly linked lists, as the kernel's list_head, with the RCU
// variants the consumer registry needs. Writers are serialised by their own
// lock; readers of an RCU list follow only `next`, inside a read-side section.
#pragma once

#include <cstddef>
#include <type_traits>

#include "driver/kernel/rcu.h"

struct list_head {
	list_head *next;
	list_head *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}

// The record that contains `ptr` as its field `member`.
#define container_of(ptr, type, member) \
	(reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

inline void INIT_LIST_HEAD(list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}

inline bool list_empty(const list_head *head) { return READ_ONCE(head->next) == head; }

// Adds `entry` right after `head`. The entry is complete before the store
// that makes it reachable, and that store is a release: a reader that finds
// the entry sees it whole.
inline void list_add_rcu(list_head *entry, list_head *head)
{
	list_head *next = head->next;
	entry->next = next;
	entry->prev = head;
	rcu_assign_pointer(head->next, entry);
	next->prev = entry;
}

// Unlinks `entry`. Its own `next` is left intact, so a reader standing on it
// still finds its way back to the list; the entry may be freed only after a
// grace period.
inline void list_del_rcu(list_head *entry)
{
	entry->next->prev = entry->prev;
	WRITE_ONCE(entry->prev->next, entry->next);
	entry->prev = nullptr;
}

#define list_entry_rcu(ptr, type, member) container_of(rcu_dereference(ptr), type, member)

// Walks an RCU list from its head; call inside rcu_read_lock() or with the
// writers' lock held.
#define list_for_each_entry_rcu(pos, head, member)                                                        \
	for (pos = list_entry_rcu((head)->next, std::remove_reference_t<decltype(*pos)>, member);          \
	     &pos->member != (head); pos = list_entry_rcu(pos->member.next, std::remove_reference_t<decltype(*pos)>, member))
