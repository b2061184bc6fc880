// C2 target model.  The target acts on rising edges of C2CK: it samples a
// bit the host drives, or drives the next bit of its own, which the host
// reads while the clock is high.  A strobe while the host leaves C2D
// released in the idle state is a START.  A frame the host abandons (a
// timed-out WAIT has no STOP) is dropped when the host drives the first
// instruction bit after a released strobe: that strobe was the new START.
#include "c2port_target.h"

#include <algorithm>

#include "modhost.h"

namespace {

// Port accesses arrive as register offsets, and writes set the line levels, while each clock
// change is timed. When the lines are connected, a rising edge either resets the target or moves
// the frame state machine on by one bit, depending on how long the clock was low. Data frames act
// on the register picked by the last completed Address Write, and 0xB4 leads to a second state
// machine for flash commands. Its replies wait in a one-byte slot until a Data Read collects them.
// Protocol violations are collected in `faults` and the model carries on, so a test can report
// them at the end.
enum {
	REG_CK = 0,
	REG_D_OUT = 1,
	REG_D_DIR = 2,
	REG_D_IN = 3,
	REG_ACCESS = 4
};

} // namespace

c2_target::c2_target(uint16_t base, size_t flash_size) : flash(flash_size, 0xFF), base_(base)
{
	// The callbacks keep a raw `this`, so the object must stay at one address until the destructor
	// unregisters the ports.
	modhost_register_ports(
		base, 5, [](void *ctx, uint16_t port, int) -> uint32_t {
        auto* t = static_cast<c2_target*>(ctx);
        return t->io_read(int(port - t->base_)); },
		[](void *ctx, uint16_t port, int, uint32_t v) {
			auto *t = static_cast<c2_target *>(ctx);
			t->io_write(int(port - t->base_), v);
		},
		this);
}

c2_target::~c2_target() { modhost_unregister_ports(base_); }

std::string c2_target::frame_types(size_t from) const
{
	std::string s;
	for (size_t i = from; i < frames.size(); i++) s += frames[i].type;
	return s;
}

void c2_target::fault(const std::string &what) { faults.push_back(what); }

void c2_target::check_mutex(const char *what)
{
	// The check is skipped while `port` is null, which lets the line writes made during
	// registration pass.
	if (port && port->mutex.owner == 0) fault(std::string(what) + " outside the port mutex");
}

uint32_t c2_target::io_read(int reg)
{
	if (reg != REG_D_IN) return 0xff;
	check_mutex("C2D read");
	if (!connected) return 0;
	if (host_dir_ == 0) return uint32_t(host_level_);
	return drive_ > 0 ? 1 : 0; // a released line is pulled low
}

void c2_target::io_write(int reg, uint32_t value)
{
	int v = int(value & 1);
	switch (reg) {
	case REG_ACCESS:
		access_writes++;
		if (v && ck_ != 1) fault("lines connected with the clock low");
		connected = v;
		return;
	case REG_D_OUT:
		check_mutex("C2D set");
		host_level_ = v;
		return;
	case REG_D_DIR:
		check_mutex("C2D direction");
		host_dir_ = v;
		return;
	case REG_CK:
		break;
	default:
		fault("write to an unknown adapter register");
		return;
	}
	check_mutex("C2CK set");
	// Rewriting the current level is no edge: it gives no strobe and leaves the recorded fall time
	// alone.
	if (v == ck_) return;
	ck_ = v;
	unsigned long long now = modhost_now_us();
	if (!v) {
		fall_us_ = now;
		if (modhost_irqs_enabled()) fault("clock low with interrupts enabled");
		return;
	}
	if (modhost_irqs_enabled()) fault("interrupts enabled inside the clock low phase");
	unsigned long long low = now - fall_us_;
	if (low < 1) fault("clock low phase under 1 us");
	// The clock level and its timing are tracked even while disconnected, but such an edge neither
	// resets nor strobes the target.
	if (!connected) return;
	if (low >= 20) {
		reset();
		return;
	}
	rising_edge();
}

// The selected address and the flash contents survive a reset, while the programming interface
// must be enabled again.
void c2_target::reset()
{
	resets++;
	if (st_ != IDLE) end_frame(false);
	drive_ = -1;
	prog_enabled = false;
	fpctl_stage_ = 0;
	fpi_ = F_IDLE;
	out_pending_ = false;
	inbusy_left_ = 0;
	status_phase_ = false;
}

void c2_target::start_frame(char type)
{
	cur_ = frame{};
	cur_.type = type;
}

void c2_target::end_frame(bool done)
{
	// `type` is still 0 if the instruction never completed, so such a frame leaves no log entry.
	if (cur_.type) {
		cur_.done = done;
		frames.push_back(cur_);
	}
	cur_ = frame{};
	st_ = IDLE;
	drive_ = -1;
	nbits_ = 0;
	shift_ = 0;
}

void c2_target::rising_edge()
{
	strobes++;
	bool hd = host_dir_ == 0;
	int b = host_level_;
	bool prev_driven = last_driven_;
	last_driven_ = hd;

	bool target_field = st_ == AW_STOP || st_ == AR_OUT || st_ == AR_STOP || st_ == DW_WAIT ||
			    st_ == DW_STOP || st_ == DR_WAIT || st_ == DR_OUT || st_ == DR_STOP;
	bool host_field = st_ == INS || st_ == AW_ADDR || st_ == DW_LEN || st_ == DW_DATA || st_ == DR_LEN;
	// After a timed-out WAIT the new START is taken as one more WAIT sample. The driven bit that
	// follows then ends the old frame as not done and becomes bit 0 of the new instruction, hence
	// `nbits_` = 1. Two driven strobes in a row cannot be explained that way and are a fault.
	if (target_field && hd) {
		if (prev_driven) fault("host drives C2D where the target expects it released");
		end_frame(false);
		if (!prev_driven) { // the released strobe before this one was a START
			st_ = INS;
			shift_ = unsigned(b);
			nbits_ = 1;
		}
		return;
	}
	if (host_field && !hd) {
		fault("C2D released inside a host field");
		end_frame(false);
		return;
	}

	switch (st_) {
	case IDLE:
		if (!hd) {
			st_ = INS;
			nbits_ = 0;
			shift_ = 0;
		}
		return;
	case INS:
		// Bits arrive least significant first: 0 then 1 gives 2, an Address Read.
		shift_ |= unsigned(b) << nbits_;
		if (++nbits_ < 2) return;
		nbits_ = 0;
		switch (shift_) {
		case 3:
			start_frame('A');
			st_ = AW_ADDR;
			break;
		case 2:
			start_frame('a');
			// The status is sampled here, once per frame, because `status_byte()` also counts down
			// the poll counters.
			cur_.value = status_byte();
			st_ = AR_OUT;
			break;
		case 1:
			start_frame('D');
			st_ = DW_LEN;
			break;
		default:
			start_frame('d');
			st_ = DR_LEN;
			break;
		}
		shift_ = 0;
		return;
	case AW_ADDR:
		cur_.bits.push_back(b);
		shift_ |= unsigned(b) << nbits_;
		// `shift_` is kept for the STOP strobe, so an address frame abandoned before it leaves
		// `address_` unchanged.
		if (++nbits_ == 8) st_ = AW_STOP;
		return;
	case AW_STOP:
		address_ = uint8_t(shift_);
		cur_.value = address_;
		end_frame(true);
		return;
	case AR_OUT:
	case DR_OUT:
		drive_ = (cur_.value >> nbits_) & 1;
		if (++nbits_ == 8) st_ = st_ == AR_OUT ? AR_STOP : DR_STOP;
		return;
	case AR_STOP:
	case DW_STOP:
	case DR_STOP:
		end_frame(true);
		return;
	case DW_LEN:
	case DR_LEN:
		shift_ |= unsigned(b) << nbits_;
		if (++nbits_ < 2) return;
		if (shift_) fault("length field other than one byte");
		nbits_ = 0;
		shift_ = 0;
		wait_left_ = wait_strobes;
		st_ = st_ == DW_LEN ? DW_DATA : DR_WAIT;
		return;
	case DW_DATA:
		cur_.bits.push_back(b);
		shift_ |= unsigned(b) << nbits_;
		if (++nbits_ < 8) return;
		cur_.value = uint8_t(shift_);
		wait_left_ = wait_strobes;
		st_ = DW_WAIT;
		return;
	case DW_WAIT:
	case DR_WAIT:
		// With `wait_strobes` = 3, three strobes read low and the fourth reads high. The data
		// access happens on that ready strobe, before STOP.
		if (wait_left_ > 0) {
			wait_left_--;
			drive_ = 0;
			return;
		}
		drive_ = 1;
		if (st_ == DW_WAIT) {
			data_write(cur_.value);
			st_ = DW_STOP;
		} else {
			cur_.value = data_read();
			nbits_ = 0;
			st_ = DR_OUT;
		}
		return;
	}
}

// Address Read: the address register's status bits.
uint8_t c2_target::status_byte()
{
	uint8_t s = 0;
	// Both counters run on the same polls. With the defaults of 1, the first poll after a command
	// returns 0x02 and the second 0x01.
	if (inbusy_left_ > 0) {
		s |= 0x02;
		inbusy_left_--;
	}
	if (out_pending_) {
		if (outready_left_ > 0)
			outready_left_--;
		else
			s |= 0x01;
	}
	return s;
}

void c2_target::data_write(uint8_t v)
{
	switch (address_) {
	case 0x02: // programming control: 0x02 then 0x01 enables the interface
		if (v == 0x02) {
			fpctl_stage_ = 1;
		} else if (v == 0x01 && fpctl_stage_ == 1) {
			prog_enabled = true;
			enabled_at_ = modhost_now_us();
			fpctl_stage_ = 0;
		} else {
			fpctl_stage_ = 0;
		}
		return;
	case 0xB4:
		fpi_write(v);
		return;
	default:
		return;
	}
}

uint8_t c2_target::data_read()
{
	switch (address_) {
	case 0x00: return dev_id;
	case 0x01: return rev_id;
	case 0xB4: return fpi_read();
	default: return 0;
	}
}

// There is a single slot, so a new byte replaces one that was not read.
void c2_target::post(uint8_t v)
{
	out_byte_ = v;
	out_pending_ = true;
	outready_left_ = outready_reads;
}

void c2_target::fpi_write(uint8_t v)
{
	commands.push_back(v);
	inbusy_left_ = inbusy_reads;
	switch (fpi_) {
	case F_ADDR_HI:
		block_addr_ = unsigned(v) << 8;
		fpi_ = F_ADDR_LO;
		return;
	case F_ADDR_LO:
		block_addr_ |= v;
		fpi_ = F_LEN;
		return;
	case F_LEN:
		block_len_ = v;
		block_done_ = 0;
		wbuf_.clear();
		// With 256 bytes of flash, address 0xF8 accepts length 8 (256) but refuses 16 (264).
		if (refuse_block || block_addr_ + block_len_ > flash.size()) {
			post(refusal_status);
			fpi_ = F_IDLE;
			return;
		}
		post(0x0D);
		status_phase_ = true;
		fpi_ = cmd_ == 0x06 ? F_READ : F_WRITE;
		return;
	case F_WRITE:
		if (status_phase_) fault("block data written before its status was read");
		wbuf_.push_back(v);
		if (wbuf_.size() == block_len_) {
			for (size_t i = 0; i < wbuf_.size(); i++) flash[block_addr_ + i] &= wbuf_[i]; // flash only clears bits
			post(0x0D);
			fpi_ = F_IDLE;
		}
		return;
	case F_ERASE:
		wbuf_.push_back(v);
		if (wbuf_.size() == 3) {
			if (wbuf_[0] == 0xDE && wbuf_[1] == 0xAD && wbuf_[2] == 0xA5) {
				std::fill(flash.begin(), flash.end(), 0xFF);
				post(0x0D);
			} else {
				fault("wrong erase confirmation");
				post(refusal_status);
			}
			fpi_ = F_IDLE;
		}
		return;
	case F_IDLE:
	case F_READ: // a new command ends a block read
		break;
	}
	cmd_ = v;
	// A new command discards any unread reply of the previous one.
	out_pending_ = false;
	status_phase_ = false;
	if (!prog_enabled) {
		post(0x00);
		fpi_ = F_IDLE;
		return;
	}
	// `enabled_at_` is in microseconds, so this asks for 20 ms; an early command is reported but
	// still runs.
	if (modhost_now_us() < enabled_at_ + 20000) fault("flash command before the interface settled");
	if ((v != 0x06 && v != 0x07 && v != 0x03) || refuse_command == v) {
		post(refusal_status);
		fpi_ = F_IDLE;
		return;
	}
	post(0x0D);
	wbuf_.clear();
	fpi_ = v == 0x03 ? F_ERASE : F_ADDR_HI;
}

uint8_t c2_target::fpi_read()
{
	if (!out_pending_) {
		fault("FPDAT read with nothing posted");
		return 0xFF;
	}
	out_pending_ = false;
	// The byte is copied first because `post()` below overwrites `out_byte_`.
	uint8_t v = out_byte_;
	if (status_phase_) {
		status_phase_ = false;
		if (fpi_ == F_READ) {
			if (block_len_) post(flash[block_addr_ + block_done_++]);
			else fpi_ = F_IDLE;
		} else if (fpi_ == F_WRITE && block_len_ == 0) {
			// A zero-length write has no data byte to complete it, so reading its status posts the
			// final one.
			post(0x0D);
			fpi_ = F_IDLE;
		}
	} else if (fpi_ == F_READ) {
		// Each read posts the next byte, so `block_done_` runs one ahead of the host. For length
		// 3, the status read posts byte 0, the next two reads post bytes 1 and 2, and the last
		// posts nothing and returns to idle.
		if (block_done_ < block_len_) post(flash[block_addr_ + block_done_++]);
		else fpi_ = F_IDLE;
	}
	return v;
}
