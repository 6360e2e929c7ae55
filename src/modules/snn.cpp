// placeholder: replaced by the module's binding
