"""Runs a checker over small trees written for each case: (name, path -> text, faults expected)."""
import os
import tempfile


def write_files(root, files):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


def check_cases(test, cases, faults_of):
    """Each case's tree gives exactly its expected faults, each found as a substring of one."""
    for name, files, expected in cases:
        with test.subTest(name), tempfile.TemporaryDirectory() as root:
            write_files(root, files)
            faults = faults_of(root)
            test.assertEqual(len(faults), len(expected), faults)
            for want in expected:
                test.assertTrue(any(want in f for f in faults), (want, faults))
