(component $C (type $R (resource (rep i32)))
  (type $B (borrow $R))
  (type $L (list (own $R)))
  (type (component
    (alias outer $C $R (type $r))
    (alias outer $C $B (type $b))
    (alias outer $C $L (type $l))
  ))
  (type (instance
    (alias outer $C $R (type $r))
  ))
)
