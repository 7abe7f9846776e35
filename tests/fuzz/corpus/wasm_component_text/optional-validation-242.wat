(component $C (type $ft (func optional))
  (type $J (instance optional
    (alias outer $C $ft (type $ft'))
    (export "h" (func (type $ft')))))
  (instance (type $J)))
