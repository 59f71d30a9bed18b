// The kernel's formatting rules, shared by every backend. Only the place a
// finished line goes (kernel_log_line) belongs to a backend.
#include "driver/kernel/printk.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Appends to a fixed buffer, counting what would have been written.
struct out_buf {
	char *buf;
	size_t size;
	size_t len = 0;

	// One byte is kept back for the terminator. With size 8 and len 5, a put of 4 copies 2 bytes
	// and moves len to 9; later puts copy nothing but still count. The outer test also keeps `size
	// - 1 - len` from wrapping when size is 0.
	void put(const char *s, size_t n)
	{
		if (len < size) {
			size_t room = size - 1 - len;
			memcpy(buf + len, s, n < room ? n : room);
		}
		len += n;
	}
};

}  // namespace

// Copies literal text straight through and hands each conversion to snprintf on its own. The
// result is the untruncated length, so it can be size or more.
int kvsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	out_buf out{buf, size};
	const char *p = fmt;
	while (*p) {
		const char *pct = strchr(p, '%');
		if (!pct) {
			out.put(p, strlen(p));
			break;
		}
		out.put(p, static_cast<size_t>(pct - p));
		// Find the end of this conversion: flags, width, precision, length, type.
		const char *q = pct + 1;
		while (*q && strchr("-+ #0", *q))
			++q;
		bool star_width = false;
		if (*q == '*') {
			star_width = true;
			++q;
		} else {
			while (*q >= '0' && *q <= '9')
				++q;
		}
		if (*q == '.') {
			++q;
			if (*q == '*')
				++q;
			while (*q >= '0' && *q <= '9')
				++q;
		}
		while (*q && strchr("hlLqjzt", *q))
			++q;
		// The format ended inside a conversion, as in "50%": the rest is printed as it stands and
		// no argument is read.
		if (!*q) {
			out.put(pct, strlen(pct));
			break;
		}
		char conv = *q;
		std::string shape(pct, static_cast<size_t>(q - pct + 1));
		char tmp[512];
		int n = 0;
		// Must come before the general width read below, because here the `*` argument is the byte
		// count. A negative count prints nothing.
		if (conv == 'p' && q[1] == 'h' && star_width) {
			// %*ph: hex dump of `width` bytes (at most 64, as in the kernel).
			int count = va_arg(ap, int);
			const unsigned char *bytes = va_arg(ap, const unsigned char *);
			if (count > 64)
				count = 64;
			for (int i = 0; i < count; ++i) {
				char hx[4];
				int w = snprintf(hx, sizeof hx, i ? " %02x" : "%02x", bytes[i]);
				out.put(hx, static_cast<size_t>(w));
			}
			p = q + 2;
			continue;
		}
		bool is_long_long = shape.find("ll") != std::string::npos || shape.find('q') != std::string::npos ||
				    shape.find('j') != std::string::npos;
		bool is_long = !is_long_long && (shape.find('l') != std::string::npos || shape.find('z') != std::string::npos ||
						 shape.find('t') != std::string::npos);
		// The width precedes the value in the argument list, so it has to be taken first.
		int width_arg = star_width ? va_arg(ap, int) : 0;
		switch (conv) {
		case 'd':
		case 'i':
		case 'u':
		case 'x':
		case 'X':
		case 'o':
		case 'c':
			if (is_long_long) {
				long long v = va_arg(ap, long long);
				n = star_width ? snprintf(tmp, sizeof tmp, shape.c_str(), width_arg, v)
					       : snprintf(tmp, sizeof tmp, shape.c_str(), v);
			} else if (is_long) {
				long v = va_arg(ap, long);
				n = star_width ? snprintf(tmp, sizeof tmp, shape.c_str(), width_arg, v)
					       : snprintf(tmp, sizeof tmp, shape.c_str(), v);
			} else {
				// char and short arguments arrive promoted to int. Unsigned values are read
				// through the signed type of the same size; `shape` decides how the bits print.
				int v = va_arg(ap, int);
				n = star_width ? snprintf(tmp, sizeof tmp, shape.c_str(), width_arg, v)
					       : snprintf(tmp, sizeof tmp, shape.c_str(), v);
			}
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			n = star_width ? snprintf(tmp, sizeof tmp, shape.c_str(), width_arg, s)
				       : snprintf(tmp, sizeof tmp, shape.c_str(), s);
			break;
		}
		case 'p': {
			// Plain %p: the kernel hashes pointers; an address in hex serves us.
			void *v = va_arg(ap, void *);
			n = snprintf(tmp, sizeof tmp, "%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
			break;
		}
		case '%':
			tmp[0] = '%';
			n = 1;
			break;
		default:
			// An unknown conversion prints its own text and takes no value from the list.
			n = snprintf(tmp, sizeof tmp, "%s", shape.c_str());
			break;
		}
		// snprintf reports the length it wanted, so n is cut to the 511 characters tmp can hold
		// before copying.
		if (n > 0)
			out.put(tmp, static_cast<size_t>(n) < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp - 1);
		p = q + 1;
	}
	// A size of 0 writes nothing, so buf is not touched then.
	if (size)
		buf[out.len < size ? out.len : size - 1] = '\0';
	return static_cast<int>(out.len);
}

int ksnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = kvsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

void printk_level(int level, const char *fmt, ...)
{
	// Longer messages are cut to 1023 characters; the line is terminated either way.
	char line[1024];
	va_list ap;
	va_start(ap, fmt);
	kvsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	kernel_log_line(level, line);
}
