# The module entry: the sub-module tree, the exported symbols, and the import
# error of a failing filler.
import os
import subprocess
import sys
import unittest

import orvo
from support import run_in_child

BUILD = os.environ['ORVO_PYTHON_BUILD']

# (full name, doc string set by its filler, or None for a bare node).
TREE = [
    ('orvo.client', None),
    ('orvo.client.base', None),
    ('orvo.client.base.buffer', u'buffer.h bindings.'),
    ('orvo.client.base.chunked_buffer', u'chunked_buffer.h bindings.'),
    ('orvo.client.base.instrumentation', u'instrumentation.h bindings.'),
    ('orvo.client.base.location', u'location.h bindings.'),
    ('orvo.client.base.task_executor', u'task_executor.h bindings.'),
    ('orvo.client.common', None),
    ('orvo.client.common.http_client', u'http_client.h bindings.'),
    ('orvo.client.common.http_delegate', u'http_delegate.h bindings.'),
    ('orvo.client.common.metrics_delegate', u'metrics_delegate.h bindings.'),
    ('orvo.client.proto', None),
    ('orvo.client.proto.field_event_proto', u'field_event.proto.h bindings.'),
    ('orvo.client.proto.invalidations_proto',
     u'invalidations.proto.h bindings.'),
    ('orvo.client.proto.status_proto', u'status.proto.h bindings.'),
    ('orvo.client.proto.trace_event_proto', u'trace_event.proto.h bindings.'),
    ('orvo.invalidations', None),
    ('orvo.invalidations.zorn', u'zorn.h bindings.'),
    ('orvo.invalidations.push_notification_manager',
     u'push_notification_manager.h bindings.'),
]

FILLERS = [
    'buffer', 'chunked_buffer', 'field_event_proto', 'http_client',
    'http_delegate', 'instrumentation', 'invalidations_proto', 'location',
    'metrics_delegate', 'push_notification_manager', 'status_proto',
    'task_executor', 'trace_event_proto', 'zorn',
]


def import_in_child(module_dir):
  """Imports orvo from `module_dir` in a fresh interpreter; returns its
  output and exit code."""
  out, err, code = run_in_child('import orvo\n', module_dir)
  return out + err, code


class TreeTest(unittest.TestCase):

  def test_every_sub_module_is_in_the_table_and_its_parents_attribute(self):
    self.assertIs(sys.modules['orvo'], orvo)
    for full_name, _ in TREE:
      parent_name, _, short_name = full_name.rpartition('.')
      module = sys.modules[full_name]
      self.assertIs(getattr(sys.modules[parent_name], short_name), module)
      self.assertEqual(module.__name__, full_name)

  def test_doc_strings_are_set_by_the_fillers_as_unicode(self):
    self.assertIsNone(orvo.__doc__)
    for full_name, doc in TREE:
      self.assertEqual(sys.modules[full_name].__doc__, doc, full_name)
      if doc is not None:
        self.assertIsInstance(sys.modules[full_name].__doc__, unicode)

  def test_sub_modules_import_by_their_full_name(self):
    from orvo.client.proto import status_proto
    import orvo.invalidations.push_notification_manager as pnm
    self.assertIs(status_proto, orvo.client.proto.status_proto)
    self.assertIs(pnm, orvo.invalidations.push_notification_manager)

  def test_classes_belong_to_their_sub_module(self):
    status = orvo.client.proto.status_proto.Status
    self.assertEqual(status.__module__, 'orvo.client.proto.status_proto')


class ExportsTest(unittest.TestCase):

  def test_only_the_entry_and_the_fillers_are_exported(self):
    path = os.path.join(BUILD, 'module', 'orvo.so')
    out = subprocess.check_output(
        ['nm', '-D', '--defined-only', '-C', path])
    exported = sorted(line.split(' ', 2)[2] for line in out.splitlines()
                      if line.strip())
    expected = sorted(['initorvo'] + [
        'init_%s(pybind11::module const&)' % f for f in FILLERS])
    self.assertEqual(exported, expected)


class FailingFillerTest(unittest.TestCase):

  def test_standard_exception_becomes_import_error_with_its_text(self):
    out, code = import_in_child(os.path.join(BUILD, 'failing_std'))
    self.assertNotEqual(code, 0)
    self.assertIn('ImportError: filler failed on purpose\n', out)

  def test_pending_python_error_becomes_import_error_with_its_rendering(self):
    out, code = import_in_child(os.path.join(BUILD, 'failing_python'))
    self.assertNotEqual(code, 0)
    self.assertIn("ImportError: TypeError: 'long' object is not callable",
                  out)


if __name__ == '__main__':
  unittest.main()
