"""The module's face: its names, ReturnCode, and the classes that only the module can make."""

import pickle
import re
import subprocess

import pytest

import pytarn_device as tarn
from pytarn_device import ReturnCode


def test_module_holds_exactly_its_names():
    public = {name for name in vars(tarn) if not name.startswith("__")}
    assert public == {
        "ReturnCode",
        "DataStream",
        "ManagedBuffer",
        "DataView",
        "Device",
        "DeviceManager",
        "get_device_manager",
    }
    assert tarn.__doc__ == "Python binding for TARN Device"


def test_enumeration_members_are_not_exported():
    with pytest.raises(AttributeError):
        tarn.Success  # noqa: B018


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: ReturnCode.Success == 0, False),
        (lambda: ReturnCode.Success != 0, True),
        (lambda: ReturnCode.Success == "Success", False),
        (lambda: ReturnCode(0) == ReturnCode.Success, True),
        (lambda: ReturnCode(1) != ReturnCode.Success, True),
        (lambda: int(ReturnCode.Failure), 1),
        (lambda: ReturnCode.Failure.value, 1),
        (lambda: ReturnCode.Success.name, "Success"),
        (lambda: ReturnCode(7).name, "???"),
        (lambda: ReturnCode(7).value, 7),
        (lambda: ReturnCode(-(2**31)).value, -(2**31)),
        (lambda: ReturnCode(2**31 - 1).value, 2**31 - 1),
        (lambda: str(ReturnCode.Failure), "ReturnCode.Failure"),
        (lambda: repr(ReturnCode.Success), "<ReturnCode.Success: 0>"),
        (lambda: list(ReturnCode.__members__), ["Success", "Failure"]),
        (lambda: hash(ReturnCode.Failure) == hash(1), True),
        (lambda: [10, 20][ReturnCode.Failure], 20),
        (lambda: pickle.loads(pickle.dumps(ReturnCode.Failure)) == ReturnCode.Failure, True),
        (lambda: "Members:" in ReturnCode.__doc__, True),
    ],
)
def test_return_code_behaviour(expression, expected):
    assert expression() == expected


@pytest.mark.parametrize(
    "operation",
    [
        lambda: ReturnCode.Success < ReturnCode.Failure,
        lambda: ReturnCode.Success | ReturnCode.Failure,
        lambda: ReturnCode.Success + 1,
        lambda: ReturnCode(2**31),
        lambda: ReturnCode(-(2**31) - 1),
        lambda: ReturnCode(1.0),
    ],
)
def test_return_code_refuses_arithmetic_ordering_and_out_of_range(operation):
    with pytest.raises(TypeError):
        operation()


@pytest.mark.parametrize("cls", ["DeviceManager", "DataStream", "DataView", "ManagedBuffer"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        getattr(tarn, cls)()


@pytest.mark.parametrize("cls", ["DataStream", "DataView", "ManagedBuffer", "Device", "DeviceManager"])
def test_classes_are_subclassable_without_instance_dict(cls):
    base = getattr(tarn, cls)
    assert base.__doc__ is None
    assert "__dict__" not in base.__dict__
    type("Sub", (base,), {})


def test_plain_device_is_constructible():
    assert isinstance(tarn.Device(), tarn.Device)


def test_module_exports_only_its_initialisation_function():
    symbols = subprocess.run(["nm", "-D", "--defined-only", tarn.__file__], capture_output=True,
                             text=True, check=True).stdout.split()
    assert [name for name in symbols if not re.fullmatch(r"[0-9a-f]+|[A-Za-z]", name)] == [
        "PyInit_pytarn_device"
    ]
