"""A device implemented in Python: registers staged by set_register, applied by send_registers."""

import pytarn_device as tarn


class RegisterFile(tarn.Device):
    def __init__(self) -> None:
        super().__init__()
        self.staged: dict[int, int] = {}
        self.hardware: dict[int, int] = {}

    def set_register(self, addr: int, value: int, operand: int) -> tarn.ReturnCode:
        self.staged[addr] = value
        return tarn.ReturnCode.Success

    def send_registers(self) -> tarn.ReturnCode:
        self.hardware.update(self.staged)
        self.staged.clear()
        return tarn.ReturnCode.Success

    def read_registers(self) -> tarn.ReturnCode:
        return tarn.ReturnCode.Success

    def get_register(self, addr: int) -> int:
        return self.hardware.get(addr, 0)


def main() -> int:
    device = RegisterFile()
    for addr in range(4):
        status = device.set_register_sync(addr, addr * 0x1111, 0)
        print(f"set_register_sync({addr:#x}) -> {status}")
    values = [device.get_register_sync(addr) for addr in range(4)]
    print("registers read back:", [hex(v) for v in values if v is not None])
    return 0 if values == [addr * 0x1111 for addr in range(4)] else 1


if __name__ == "__main__":
    raise SystemExit(main())
