"""Writes the small synthetic ONNX models the tests use into the folder given as argument.

Builders live in the models_*.py files beside this one; each defines MODELS, a dict from
file name to a function that writes that model to a path. A model is written only when
it is missing, so repeated runs are fast."""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def load_builders():
    builders = {}
    for name in sorted(os.listdir(HERE)):
        if not (name.startswith("models_") and name.endswith(".py")):
            continue
        spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(HERE, name))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for model_name, build in module.MODELS.items():
            if model_name in builders:
                raise SystemExit(f"model {model_name} is defined twice (second in {name})")
            builders[model_name] = build
    return builders


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for model_name, build in load_builders().items():
        path = os.path.join(out_dir, model_name)
        if not os.path.exists(path):
            build(path)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "test_models")
