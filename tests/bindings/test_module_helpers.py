"""The module's fixed-input test functions, its enumerations and its record type."""

import numpy as np
import pytest

import trellumpy
from trellumpy import Trellum


def test_metadata_to_dict():
    result = trellumpy.test_metadata_to_dict()
    assert list(result.items()) == [("channel", 4), ("daq_scaling", 2.700000047683716),
                                    ("duration", 12000450138), ("read_id", "Test read-id")]


def test_config_details_to_dict():
    result = trellumpy.test_config_details_to_dict()
    assert list(result.items()) == [("config_name", "test_config_filename.cfg"), ("duplex", False),
                                    ("model_stride", 1), ("model_type", "test_model_type"),
                                    ("model_version_id", "test_model_version_id")]
    assert result["duplex"] is False


def test_dict_to_readholder():
    result = trellumpy.test_dict_to_readholder()
    assert list(result) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
    assert result["read_tag"] == 4294967286 and result["sub_tag"] == 0
    assert result["priority"] == Trellum.read_priority.medium_priority
    assert list(result["metadata"].items()) == [("daq_offset", 1.5), ("daq_scaling", 2.5),
                                                ("read_id", "test_read"), ("sampling_rate", 5.5),
                                                ("start_time", 6)]
    assert list(result["datasets"]) == ["raw_data"]
    raw = result["datasets"]["raw_data"]
    assert raw.dtype == np.int16
    np.testing.assert_array_equal(raw, np.arange(100, dtype=np.int16))


def check_fixed_datasets(datasets):
    assert list(datasets) == ["raw_data", "sequence"]
    assert datasets["raw_data"].dtype == np.int16
    np.testing.assert_array_equal(datasets["raw_data"], np.arange(1000, dtype=np.int16))
    assert datasets["sequence"] == "ACGTCGTGTT"


def test_readholder_to_dict():
    result = trellumpy.test_readholder_to_dict()
    assert list(result) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
    assert result["read_tag"] == 4294967286 and result["sub_tag"] == 0
    assert result["priority"] == Trellum.medium_priority
    assert list(result["metadata"].items()) == [("channel", 4), ("daq_offset", 1.7999999523162842),
                                                ("daq_scaling", 2.700000047683716), ("duration", 12000450138),
                                                ("read_id", "Test read-id")]
    check_fixed_datasets(result["datasets"])


def test_datasets_to_dict():
    check_fixed_datasets(trellumpy.test_datasets_to_dict())


@pytest.mark.parametrize("items,expected", [
    ([], (True, "")),
    (["a", "b", "c"], (True, "a b c")),
    (["a", 1], (False, "a")),
])
def test_str_list_concat(items, expected):
    assert trellumpy.test_str_list_concat(items) == expected


@pytest.mark.parametrize("argument", [("a", "b"), "ab", None])
def test_str_list_concat_takes_only_a_list(argument):
    with pytest.raises(TypeError):
        trellumpy.test_str_list_concat(argument)


def test_module_functions_and_their_docstrings():
    names = ["test_metadata_to_dict", "test_datasets_to_dict", "test_dict_to_readholder",
             "test_readholder_to_dict", "test_str_list_concat", "test_config_details_to_dict"]
    for name in names:
        doc = getattr(trellumpy, name).__doc__
        assert "Helper function for use in testing" in doc, name


ENUMERATIONS = {
    "status": ["disconnected", "preparing_connection", "loading_config", "loading_alignment_index",
               "loading_bed_file", "connecting", "connected", "error_state"],
    "result": ["success", "no_connection", "already_connected", "not_ready", "timed_out", "invalid_response",
               "basecall_config_unavailable", "barcode_kit_unavailable", "align_index_unavailable",
               "bed_file_unavailable", "file_load_timeout", "failed", "bad_request", "bad_reply",
               "invalid_aligner_options"],
    "pass_read_result": ["read_accepted", "not_accepting_reads", "queue_full", "bad_read"],
    "read_priority": ["high_priority", "medium_priority", "low_priority"],
}


@pytest.mark.parametrize("enumeration", sorted(ENUMERATIONS))
def test_enumerations_are_nested_and_exported(enumeration):
    kind = getattr(Trellum, enumeration)
    assert list(kind.__members__) == ENUMERATIONS[enumeration]
    for value, name in enumerate(ENUMERATIONS[enumeration]):
        member = getattr(kind, name)
        assert int(member) == value and member.value == value and member.name == name
        assert getattr(Trellum, name) is member
        assert str(member) == f"{enumeration}.{name}"
        assert kind(value) == member and hash(member) == hash(kind(value))


def test_enumeration_members_the_tests_rely_on():
    assert Trellum.connected is Trellum.status.connected
    assert int(Trellum.error_state) == 7 and int(Trellum.read_accepted) == 0
    assert Trellum.result(11) == Trellum.result.failed
    import pickle
    assert pickle.loads(pickle.dumps(Trellum.result.bad_reply)) == Trellum.result.bad_reply
    with pytest.raises(TypeError):
        Trellum.success + 1


def test_the_module_class_and_constructor_say_what_they_are():
    import trellumpy
    assert trellumpy.__doc__.startswith("Stream sequencing reads to a basecall server")
    assert Trellum.__doc__.startswith("A client of a basecall server")
    assert "It does not connect" in Trellum.__init__.__doc__
    assert "__dict__" not in Trellum.__dict__


def test_without_numpy_the_import_error_names_numpy_and_how_to_get_it():
    import subprocess
    import sys
    # No finder finds NumPy, as in an interpreter without it.
    script = ("import sys\n"
              "class NoNumPy:\n"
              "    def find_spec(self, name, path=None, target=None):\n"
              "        if name.partition('.')[0] == 'numpy':\n"
              "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
              "sys.meta_path.insert(0, NoNumPy())\n"
              "try:\n"
              "    import trellumpy\n"
              "except ImportError as error:\n"
              "    print(type(error).__name__, error)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.startswith(f"ImportError trellumpy needs NumPy, which this interpreter ({sys.executable}) "
                          "cannot import (ModuleNotFoundError: No module named 'numpy')."), out
    assert "apt-get install python3-numpy" in out and 'pip install "numpy<2"' in out, out
