// Bit-level model of a C2 target microcontroller on the lines of the test
// port adapter (see c2port_port/c2port_testport.cpp): frames, the device
// registers, the flash programming interface and its flash, with fault
// injection, a frame log and checks of the host's line discipline.
#pragma once
#include <ostri/c2port.h>

#include <cstdint>
#include <string>
#include <vector>

struct c2_target {
	// Identity and flash of the chip.
	uint8_t dev_id = 0x16;
	uint8_t rev_id = 0x02;
	std::vector<uint8_t> flash;

	// Fault injection.
	int wait_strobes = 0;      // low WAIT samples before the target is ready
	int inbusy_reads = 1;      // Address Reads showing InBusy after each FPDAT write
	int outready_reads = 1;    // Address Reads before a posted byte shows OutReady
	int refuse_command = -1;   // command answered with `refusal_status`
	bool refuse_block = false; // refuse the address/length of block transfers
	uint8_t refusal_status = 0x02;

	// One completed or aborted frame.
	struct frame {
		char type;             // 'A' Address Write, 'a' Address Read, 'D' Data Write, 'd' Data Read
		uint8_t value;         // address or data moved
		bool done;             // ended with its STOP
		std::vector<int> bits; // bits the host drove after the instruction and length
	};
	std::vector<frame> frames;
	std::vector<std::string> faults; // violations of the protocol or its timing
	unsigned long strobes = 0;       // rising clock edges while connected
	unsigned resets = 0;
	unsigned access_writes = 0;
	bool connected = false;
	bool prog_enabled = false;
	std::vector<uint8_t> commands; // flash commands and confirmation bytes written to FPDAT
	// When set, every line operation must run with this port's mutex held.
	c2port_device *port = nullptr;

	c2_target(uint16_t base, size_t flash_size);
	~c2_target();
	c2_target(const c2_target &) = delete;
	c2_target &operator=(const c2_target &) = delete;

	// Frame types of the log in order, e.g. "AD a a d" as "ADaad".
	std::string frame_types(size_t from = 0) const;
	void clear_log()
	{
		frames.clear();
		commands.clear();
		strobes = 0;
	}

	// Adapter side (called from the host's port I/O routing).
	void io_write(int reg, uint32_t value);
	uint32_t io_read(int reg);

private:
	uint16_t base_;
	int ck_ = 1, host_dir_ = 1, host_level_ = 0, drive_ = -1;
	unsigned long long fall_us_ = 0;
	bool last_driven_ = false;
	enum state {
		IDLE,
		INS,
		AW_ADDR,
		AW_STOP,
		AR_OUT,
		AR_STOP,
		DW_LEN,
		DW_DATA,
		DW_WAIT,
		DW_STOP,
		DR_LEN,
		DR_WAIT,
		DR_OUT,
		DR_STOP
	};
	state st_ = IDLE;
	int nbits_ = 0;
	unsigned shift_ = 0;
	int wait_left_ = 0;
	uint8_t address_ = 0;
	frame cur_{};

	// Programming interface.
	enum fpi_state {
		F_IDLE,
		F_ADDR_HI,
		F_ADDR_LO,
		F_LEN,
		F_READ,
		F_WRITE,
		F_ERASE
	};
	fpi_state fpi_ = F_IDLE;
	int fpctl_stage_ = 0;
	unsigned long long enabled_at_ = 0;
	uint8_t cmd_ = 0;
	unsigned block_addr_ = 0, block_len_ = 0, block_done_ = 0;
	bool status_phase_ = false; // the block's own status is pending
	std::vector<uint8_t> wbuf_;
	bool out_pending_ = false;
	uint8_t out_byte_ = 0;
	int outready_left_ = 0, inbusy_left_ = 0;

	void check_mutex(const char *what);
	void fault(const std::string &what);
	void rising_edge();
	void reset();
	void end_frame(bool done);
	void start_frame(char type);
	uint8_t status_byte();
	void data_write(uint8_t v);
	uint8_t data_read();
	void post(uint8_t v);
	void fpi_write(uint8_t v);
	uint8_t fpi_read();
};
