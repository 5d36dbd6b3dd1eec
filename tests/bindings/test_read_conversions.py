"""Read dicts in, reads out as dicts with NumPy arrays, metadata as dicts."""

import numpy as np
import pytest

import trellumpy_probe as probe


def good_read(**changes):
    read = {
        "read_tag": 7,
        "raw_data": np.arange(10, dtype=np.int16),
        "read_id": "r1",
        "daq_offset": 1.5,
        "daq_scaling": 0.25,
        "sampling_rate": 4000.0,
        "start_time": 12,
    }
    read.update(changes)
    return {k: v for k, v in read.items() if v is not MISSING}


MISSING = object()
REQUIRED = ["read_tag", "raw_data", "read_id", "daq_offset", "daq_scaling", "sampling_rate", "start_time"]


def test_required_keys_alone_fill_the_read():
    ok, read, raw = probe.fill_read(good_read())
    assert ok
    assert read["read_tag"] == 7 and read["sub_tag"] == 0
    assert read["priority"] == probe.read_priority.medium_priority
    assert list(read["metadata"]) == ["daq_offset", "daq_scaling", "read_id", "sampling_rate", "start_time"]
    assert read["metadata"] == {"daq_offset": 1.5, "daq_scaling": 0.25, "read_id": "r1",
                                "sampling_rate": 4000.0, "start_time": 12}
    assert raw == (1, 2, 10, 0, 0)  # int16, 2 bytes, 10 samples, one-dimensional
    np.testing.assert_array_equal(read["datasets"]["raw_data"], np.arange(10, dtype=np.int16))


@pytest.mark.parametrize("key", REQUIRED)
def test_each_required_key_is_needed(key):
    assert not probe.fill_read(good_read(**{key: MISSING}))[0]


def test_empty_dict_and_unknown_keys():
    assert not probe.fill_read({})[0]
    assert not probe.fill_read({"unknown": 1})[0]
    ok, read, _ = probe.fill_read(good_read(Read_Tag=-5, extra="x", channel_id=3))
    assert ok and "extra" not in read["metadata"] and "channel_id" not in read["metadata"]


def test_a_required_key_given_as_str_and_bytes_counts_once():
    read = good_read(start_time=MISSING)
    read[b"read_id"] = "again"
    assert not probe.fill_read(read)[0]
    read = good_read()
    read[b"read_id"] = "last"
    ok, stored, _ = probe.fill_read(read)
    assert ok and stored["metadata"]["read_id"] == "last"


def test_a_key_of_another_type_raises_the_cast_error():
    read = good_read()
    read[5] = "x"
    with pytest.raises(RuntimeError):
        probe.fill_read(read)


OPTIONAL = [
    # key, value, stored
    ("channel", 2147483647, 2147483647),
    ("channel", -2147483648, -2147483648),
    ("mux", -1, 4294967295),
    ("mux", 3, 3),
    ("run_id", "", ""),
    ("run_id", "run", "run"),
    ("duration", 2**64 - 1, 2**64 - 1),
    ("sequencing_kit", "kit", "kit"),
    ("end_reason", "", ""),
    ("start_time", 2**64 - 1, 2**64 - 1),
    ("start_time", True, 1),
]


@pytest.mark.parametrize("key,value,stored", OPTIONAL)
def test_optional_and_integer_keys_are_stored(key, value, stored):
    ok, read, _ = probe.fill_read(good_read(**{key: value}))
    assert ok
    assert read["metadata"][key] == stored and type(read["metadata"][key]) is type(stored)


class FloatSub(float):
    pass


class StrSub(str):
    pass


REFUSED = [
    ("read_tag", 4294967296),
    ("read_tag", -1),
    ("read_tag", 7.0),
    ("read_tag", np.int64(7)),
    ("read_tag", "7"),
    ("read_id", ""),
    ("read_id", b"r1"),
    ("read_id", None),
    ("sampling_rate", 4000),
    ("daq_offset", np.float32(1.5)),
    ("daq_scaling", "0.5"),
    ("start_time", 1.0),
    ("start_time", np.uint64(3)),
    ("channel", 1.0),
    ("mux", "1"),
    ("run_id", 5),
    ("duration", None),
    ("sequencing_kit", b"kit"),
    ("end_reason", 0),
    ("raw_data", np.arange(10, dtype=np.int32)),
    ("raw_data", np.zeros((2, 5), dtype=np.int16)),
    ("raw_data", np.arange(10, dtype=np.int16).astype(">i2")),
    ("raw_data", list(range(10))),
]


@pytest.mark.parametrize("key,value", REFUSED)
def test_values_of_the_wrong_type_or_range_refuse_the_read(key, value):
    assert not probe.fill_read(good_read(**{key: value}))[0]


@pytest.mark.parametrize("key,value", [
    ("read_tag", 2**63),
    ("start_time", -1),
    ("start_time", 2**64),
    ("duration", -1),
    ("channel", 2**31),
    ("mux", -2**31 - 1),
])
def test_integers_beyond_the_native_type_raise_the_cast_error(key, value):
    with pytest.raises(RuntimeError):
        probe.fill_read(good_read(**{key: value}))


def test_accepted_value_types_and_limits():
    ok, read, _ = probe.fill_read(good_read(read_tag=4294967295, read_id=StrSub("s"),
                                            daq_offset=FloatSub(0.1), sampling_rate=np.float64(5.0)))
    assert ok and read["read_tag"] == 4294967295
    # Floats are stored as 32-bit floats.
    assert read["metadata"]["daq_offset"] == float(np.float32(0.1)) != 0.1
    assert read["metadata"]["read_id"] == "s" and read["metadata"]["sampling_rate"] == 5.0
    assert probe.fill_read(good_read(read_tag=True))[1]["read_tag"] == 1


def test_values_stored_before_a_failing_key_stay():
    read = {"read_id": "kept", "channel": 3, "sampling_rate": 1}
    ok, stored, _ = probe.fill_read(read)
    assert not ok and stored["metadata"] == {"channel": 3, "read_id": "kept"}


class ArraySub(np.ndarray):
    pass


@pytest.mark.parametrize("samples,expected", [
    (np.arange(20, dtype=np.int16)[::-1], np.arange(20, dtype=np.int16)[::-1]),
    (np.arange(20, dtype=np.int16)[::3], np.arange(0, 20, 3, dtype=np.int16)),
    (np.arange(40, dtype=np.int16).reshape(4, 10)[:, 2], np.array([2, 12, 22, 32], dtype=np.int16)),
    (np.array([-32768, 32767], dtype=np.short), np.array([-32768, 32767], dtype=np.int16)),
    (np.arange(5, dtype=np.int16).view(ArraySub), np.arange(5, dtype=np.int16)),
])
def test_raw_data_is_copied_in_logical_order(samples, expected):
    ok, read, raw = probe.fill_read(good_read(raw_data=samples))
    assert ok and raw == (1, 2, len(expected), 0, 0)
    stored = read["datasets"]["raw_data"]
    assert stored.dtype == np.int16 and stored.flags.c_contiguous
    np.testing.assert_array_equal(stored, expected)


def test_raw_data_is_a_copy_and_an_empty_array_is_accepted():
    samples = np.arange(4, dtype=np.int16)
    _, read, _ = probe.fill_read(good_read(raw_data=samples))
    samples[:] = 9
    np.testing.assert_array_equal(read["datasets"]["raw_data"], [0, 1, 2, 3])
    ok, read, raw = probe.fill_read(good_read(raw_data=np.zeros(0, dtype=np.int16)))
    assert ok and raw == (1, 2, 0, 0, 0) and read["datasets"]["raw_data"].shape == (0,)


def test_a_second_raw_data_does_not_replace_the_first():
    read = good_read(raw_data=np.arange(3, dtype=np.int16))
    read[b"raw_data"] = np.arange(5, dtype=np.int16)
    ok, stored, raw = probe.fill_read(read)
    assert ok and raw[2] == 3


NUMERIC = [  # type number, dtype
    (0, np.int8), (1, np.int16), (2, np.int32), (3, np.int64), (4, np.uint8),
    (5, np.uint16), (6, np.uint32), (7, np.uint64), (8, np.float32), (9, np.float64),
]


@pytest.mark.parametrize("type_number,dtype", NUMERIC)
def test_numeric_datasets_become_arrays_of_their_dtype(type_number, dtype):
    values = np.array([1, 2, 3, 5, 8, 13], dtype=dtype)
    size = values.itemsize
    array = probe.dataset_to_array(type_number, size, 6, 0, 0, values.tobytes(), None)
    assert array.dtype == dtype and array.shape == (6,)
    np.testing.assert_array_equal(array, values)
    matrix = probe.dataset_to_array(type_number, size, 6, 2, 3, values.tobytes(), None)
    assert matrix.shape == (2, 3) and matrix.flags.c_contiguous
    np.testing.assert_array_equal(matrix, values.reshape(2, 3))
    with pytest.raises(RuntimeError) as error:
        probe.dataset_to_array(type_number, size * 2, 3, 0, 0, values.tobytes(), None)
    assert str(error.value) == (f"Python data type size ({size}) for DataType {type_number} "
                                f"does not match input data size ({size * 2})")


def test_a_three_by_four_uint8_dataset():
    array = probe.dataset_to_array(4, 1, 12, 3, 4, bytes(range(12)), None)
    assert array.dtype == np.uint8 and array.shape == (3, 4) and array[2, 3] == 11


def test_size_mismatch_text_for_int16_of_four_bytes():
    with pytest.raises(RuntimeError, match=r"^Python data type size \(2\) for DataType 1 does not match "
                                           r"input data size \(4\)$"):
        probe.dataset_to_array(1, 4, 1, 0, 0, b"\0" * 4, None)


@pytest.mark.parametrize("type_number,first_field", [(10, None), (11, None), (13, None), (12, None), (12, "Other")])
def test_other_datasets_become_an_empty_float64_array(type_number, first_field):
    array = probe.dataset_to_array(type_number, 7, 3, 0, 0, b"\0" * 21, first_field)
    assert array.dtype == np.float64 and array.shape == (0,)


def test_a_shape_the_data_cannot_fill_is_refused():
    with pytest.raises(RuntimeError):
        probe.dataset_to_array(4, 1, 12, 4, 4, bytes(16), None)


ALIGN_FIELDS = [
    ("genome", "S254", 0), ("direction", "S2", 254), ("genome_start", "<i4", 256), ("genome_end", "<i4", 260),
    ("strand_start", "<i4", 264), ("strand_end", "<i4", 268), ("num_events", "<i4", 272),
    ("num_insertions", "<i4", 276), ("num_deletions", "<i4", 280), ("num_aligned", "<i4", 284),
    ("num_correct", "<i4", 288), ("coverage", "<f4", 292), ("identity", "<f4", 296), ("accuracy", "<f4", 300),
    ("score", "<i4", 304), ("bed_hits", "<i4", 308), ("mapping_quality", "<i4", 312),
    ("secondary_alignment", "u1", 316), ("supplementary_alignment", "u1", 317),
]


def test_alignment_record_type():
    array = probe.alignment_array(["chr1"])
    dtype = array.dtype
    assert dtype.itemsize == 320
    assert list(dtype.names) == [name for name, _, _ in ALIGN_FIELDS]
    for name, kind, offset in ALIGN_FIELDS:
        field_type, field_offset = dtype.fields[name][:2]
        assert (field_type.str.replace("|", ""), field_offset) == (kind.replace("|", ""), offset), name


def test_alignment_rows_are_the_tables_bytes():
    long_name = "g" * 252
    array = probe.alignment_array(["chr1", long_name, ""])
    assert array.shape == (3,)
    assert list(array["genome"]) == [b"chr1", long_name.encode(), b""]
    assert list(array["direction"]) == [b"+", b"-", b"+"]
    ints = ["genome_start", "genome_end", "strand_start", "strand_end", "num_events", "num_insertions",
            "num_deletions", "num_aligned", "num_correct", "score", "bed_hits", "mapping_quality"]
    for row in range(3):
        assert [int(array[name][row]) for name in ints] == list(range(row * 100 + 1, row * 100 + 13))
        assert array["coverage"][row] == 0.25 + row and array["identity"][row] == 0.5 + row
        assert array["accuracy"][row] == 0.75 + row
        assert array["secondary_alignment"][row] == row % 2
        assert array["supplementary_alignment"][row] == 1 - row % 2


def test_alignment_table_with_a_wrong_record_size_is_refused():
    with pytest.raises(RuntimeError, match=r"^Python data type size \(320\) for DataType 12 does not match "
                                           r"input data size \(312\)$"):
        probe.dataset_to_array(12, 312, 1, 0, 0, bytes(312), "Genome")


def test_datasets_by_name_in_key_order():
    result = probe.datasets_to_dict([7, 1, 0, 5, 2, 3, 4])
    assert list(result) == ["raw_data", "sequence", "qstring", "movement", "base_mod_probs", "align_results"]
    assert result["sequence"] == "text of 1" and result["movement"] == "text of 3"
    assert result["align_results"] == "text of 5"
    np.testing.assert_array_equal(result["raw_data"], [0, 1, 2])
    only = probe.datasets_to_dict([0, 1, 7])
    assert list(only) == ["raw_data", "sequence"] and isinstance(only["sequence"], str)


def test_texts_are_decoded_as_utf8():
    assert probe.text_dataset_to_dict("caf\u00e9".encode()) == {"sequence": "caf\u00e9"}
    with pytest.raises(UnicodeDecodeError):
        probe.text_dataset_to_dict(b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        probe.metadata_text_to_dict(b"\xc3")


def test_metadata_of_every_value_type():
    result = probe.metadata_of_every_type()
    assert list(result.items()) == [
        ("a_bool", True), ("b_int8", -8), ("c_uint8", 200), ("d_int16", -16000), ("e_uint16", 65000),
        ("f_int32", -2000000000), ("g_uint32", 4000000000), ("h_int64", -9000000000000000000),
        ("i_uint64", 18000000000000000000), ("j_float32", float(np.float32(0.1))), ("k_float64", 0.1),
        ("l_text", "caf\u00e9"),
    ]
    assert type(result["a_bool"]) is bool and type(result["c_uint8"]) is int


@pytest.mark.parametrize("items,start,expected", [
    (["a", "b", "c"], "", (True, "a b c")),
    (["a", 1, "c"], "", (False, "a")),
    ([], "", (True, "")),
    (["", "b"], "", (True, "b")),
    (["a", "", "c"], "", (True, "a  c")),
    (["a"], "x", (True, "x a")),
    ([StrSub("s"), "\u00e9"], "", (True, "s \u00e9")),
    ([b"a"], "", (False, "")),
])
def test_joining_texts(items, start, expected):
    assert probe.str_list_to_std_string(items, start) == expected


def test_completed_reads_that_fail_to_convert_are_still_returned():
    groups, failures = probe.completed_reads_with_faults()
    assert [[read["read_tag"] for read in group] for group in groups] == [[1], [2], [3]]
    good, not_utf8, no_sequence = (group[0] for group in groups)
    assert good["metadata"] == {"read_id": "good"} and good["datasets"] == {"sequence": "ACGT"}
    # What converts on its own is kept.
    assert not_utf8["metadata"] == {"good": 5} and not_utf8["datasets"]["sequence"] == "AC"
    np.testing.assert_array_equal(not_utf8["datasets"]["raw_data"], [1, 2])
    assert list(not_utf8) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
    assert "alignment_sam_record" not in no_sequence["metadata"]
    assert no_sequence["datasets"]["base_mod_probs"].shape == (2, 5)
    assert len(failures) == 2
    assert failures[0].startswith("read_tag 2 could not be converted in full: ")
    assert failures[1].startswith("read_tag 3 has no alignment_sam_record: ")
