"""Generator of the model's C++ code from the declarations under model/."""
