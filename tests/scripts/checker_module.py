"""Loads one of the repository's check scripts (a file without the .py ending) as a module, so
that its tests can call it on small trees and change its allowances."""
import importlib.machinery
import importlib.util


def load(script, name):
    loader = importlib.machinery.SourceFileLoader(name, script)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
