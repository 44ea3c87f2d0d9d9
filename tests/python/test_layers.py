"""The package's house: imports run one way, from the command line down to the compiled modules, and no module
takes a private name from another. Read from the source with ast, imports inside functions included."""

import ast
import pathlib

import spherefill

PACKAGE = pathlib.Path(spherefill.__file__).parent
COMPILED = {"spherefill._types", "sphfill", "sphtally"}
# Lowest first; a module may import its own layer's and lower layers' modules. The module paths kept for users
# (io, voxels, safeio) and the package itself sit on top.
LAYERS = [
    {"spherefill.version", "spherefill.memory", "spherefill.geometry", "spherefill.paths", "spherefill.npy",
     "spherefill.containers"},
    {"spherefill.packing", "spherefill.radii"},
    {"spherefill.files"},
    {"spherefill.analysis"},
    {"spherefill.run"},
    {"spherefill.ensemble"},
    {"spherefill.cli", "spherefill.__main__"},
    {"spherefill", "spherefill.io", "spherefill.voxels", "spherefill.safeio"},
]


def _modules():
    found = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        found[name] = path
    return found


def _imports(modules):
    """(importer, imported module, name taken or None, inside Packing's methods) for every import."""
    for name, path in modules.items():
        tree = ast.parse(path.read_text())
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        lazy = {id(node) for cls in ast.walk(tree) if isinstance(cls, ast.ClassDef) and cls.name == "Packing"
                for node in ast.walk(cls)}
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    yield name, alias.name, None, id(node) in lazy
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    parent = package.split(".")[: len(package.split(".")) - node.level + 1]
                    base = ".".join(parent + ([base] if base else []))
                for alias in node.names:
                    full = f"{base}.{alias.name}"
                    known = full in modules or full in COMPILED
                    yield name, full if known else base, None if known else alias.name, id(node) in lazy


def _owner(module, modules):
    while module and module not in modules:
        module = module.rpartition(".")[0]
    return module


def _layer(module):
    return next(k for k, layer in enumerate(LAYERS) if any(module == top or module.startswith(top + ".")
                                                           for top in layer))


def _private(name):
    return name.startswith("_") and not name.startswith("__")


def test_imports_run_one_way_and_take_no_private_names():
    modules = _modules()
    upward, private, edges = [], [], {}
    for importer, imported, taken, lazy in _imports(modules):
        if imported in COMPILED or not imported.startswith("spherefill"):
            continue
        target = _owner(imported, modules)
        if taken and _private(taken):
            private.append(f"{importer} takes {taken} from {target}")
        if not lazy and target != importer:
            edges.setdefault(importer, set()).add(target)
            if _layer(target) > _layer(importer):
                upward.append(f"{importer} imports {target}")
    # A private name reached through an imported module (module._name) crosses the line too.
    for name, path in modules.items():
        bound = {alias.asname or alias.name: f"{node.module}.{alias.name}" for node in ast.walk(ast.parse(
            path.read_text())) if isinstance(node, ast.ImportFrom) and node.module for alias in node.names}
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and _private(node.attr) \
                    and bound.get(node.value.id) in modules:
                private.append(f"{name} takes {node.attr} from {bound[node.value.id]}")
    assert not upward, upward
    assert not private, private
    assert _circle(edges) is None, _circle(edges)


def _circle(edges):
    """A list of modules that import one another in a circle, or None."""
    state = {}

    def visit(module, path):
        state[module] = "open"
        for target in sorted(edges.get(module, ())):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state and (found := visit(target, path + [target])):
                return found
        state[module] = "done"
        return None

    for module in sorted(edges):
        if module not in state and (found := visit(module, [module])):
            return found
    return None


def test_every_module_says_what_it_holds():
    missing = [name for name, path in _modules().items() if ast.get_docstring(ast.parse(path.read_text())) is None]
    assert not missing, missing
